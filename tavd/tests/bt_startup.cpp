// tavd in a board (lite mode, modem-sim): command line log, restart notice, start-up AT
// commands, AT pseudo-terminals from the configuration, a failing modem manager, SIGUSR2
// from another process.
#include <cutils/properties.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavd/notify.h"

namespace {

constexpr char kTavd[] = "/system/bin/tavd";
constexpr char kLog[] = "/dev/log/main";
constexpr char kCfg[] = "/data/tavd-test.cfg";

// Polls every 20 ms. The last call after the deadline catches a condition that came true during
// the final sleep, and with seconds at 0 cond is still evaluated once.
bool wait_for(const std::function<bool()>& cond, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A path that cannot be opened gives an empty string, which tavd_pid relies on when a process ends
// between the directory scan and the read.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Taken before an action as a mark for log_has_after, so lines logged by earlier tests cannot
// satisfy the check.
size_t log_size() { return read_file(kLog).size(); }

// The match must start at offset or later; a log that has not grown past offset gives false.
bool log_has_after(size_t offset, const std::string& text) {
  std::string log = read_file(kLog);
  return log.size() > offset && log.find(text, offset) != std::string::npos;
}

// Runs argv without a shell; returns the exit status, standard output in *out.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // The pointers borrow the strings of args, which stay alive in the child's copy of memory
    // until exec replaces it.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached when exec fails. _exit skips the exit handlers and buffered output copied from the
    // test process, and the caller sees status 127.
    _exit(127);
  }
  // The parent must drop its copy of the write end, otherwise the read loop below would never see
  // end of file.
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the output is drained: a child blocked on a full pipe could not exit.
  waitpid(pid, &status, 0);
  if (out != nullptr) *out = got;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string prop(const char* name) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(name, value, "");
  return value;
}

// Pid of the tavd service (argv[0] "/system/bin/tavd"), -1 when none runs.
pid_t tavd_pid() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    // Entries that are not numbers, such as "self", turn into 0 and are skipped.
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::string cmdline = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    // The state letter stands two characters after the last ')', because the program name may hold
    // parentheses itself: in "12 (a) b) Z" the last ')' is at index 8 and 'Z' at index 10. A
    // zombie keeps its /proc entry until it is reaped, so it is not counted as running.
    size_t paren = stat.rfind(')');
    bool zombie = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    // The comparison includes the NUL that ends argv[0], so a longer path that merely begins with
    // kTavd does not match.
    if (cmdline.compare(0, strlen(kTavd) + 1, std::string(kTavd) + '\0') == 0 && !zombie) {
      found = pid;
    }
  }
  closedir(d);
  return found;
}

// Setting ctl.stop only asks init to stop the service, so the helper waits until the process is
// gone. A failed ASSERT leaves this helper, not the test that called it.
void stop_tavd() {
  property_set("ctl.stop", "tavd");
  ASSERT_TRUE(wait_for([] { return tavd_pid() < 0; }));
}

// Returns as soon as the process is visible, which may be before it has logged or sent anything;
// callers that need more wait for a log line or the notice.
void start_tavd() {
  property_set("ctl.start", "tavd");
  ASSERT_TRUE(wait_for([] { return tavd_pid() > 0; }));
}

std::string tty_name(int i) {
  char name[32];
  snprintf(name, sizeof(name), "/dev/TTYTAV%02d", i);
  return name;
}

// Covers more numbers than the 60 the tests configure, and ignores names that do not exist. unlink
// removes the link itself, so dangling links go too.
void remove_tty_links() {
  for (int i = 0; i < 70; ++i) unlink(tty_name(i).c_str());
  unlink("/dev/TTYUSB07");
}

// A multicast listener of the restart notice (netlink protocol 16, group 1).
class NoticeListener {
 public:
  NoticeListener() {
    // Any failure leaves fd_ at -1, which ok() reports. Setting nl_groups in the bind address
    // joins the multicast group.
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, TAV_NOTIFY_NETLINK_PROTOCOL);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = TAV_NOTIFY_GROUP;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NoticeListener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Next datagram within timeout_ms; empty when none came.
  std::vector<uint8_t> next(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return {};
    std::vector<uint8_t> buf(4096);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // A receive error looks the same to the caller as a time-out: an empty vector.
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Each case starts the program directly instead of through init. The first passes a path of 100
// characters and expects "----" right after the 80th, so a path cut later than that fails; the
// other two give no path and expect an empty one.
TEST(TavdBoard, EntryLineShowsModeAndCutConfigurationPath) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    std::string cfg;
  } cases[] = {
      {{"-m", "fxt", "-p", std::string(100, 'c')}, "2", std::string(80, 'c')},
      {{"-m", "xlitex"}, "1", ""},
      {{"-m", "none-of-them"}, "0", ""},
  };
  for (const auto& c : cases) {
    size_t offset = log_size();
    pid_t pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      std::vector<char*> argv{const_cast<char*>(kTavd)};
      for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kTavd, argv.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string expected = "init_mode: " + c.mode + ", cfg_file: " + c.cfg + "----";
    EXPECT_TRUE(wait_for([&] { return log_has_after(offset, expected); })) << expected;
    // The process does not end by itself once the line is logged. It must be killed and reaped
    // here, since it has the same argv[0] as the service and tavd_pid would otherwise find it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

TEST(TavdBoard, LiteStartUpSendsNoticeCommandsAndMakesThePseudoTerminals) {
  stop_tavd();
  remove_tty_links();
  // 60 names, one of them holding "USB" (no COM for it); a stale link of an earlier run.
  std::ofstream cfg(kCfg);
  for (int i = 1; i <= 60; ++i) {
    cfg << "tty = " << (i == 7 ? std::string("/dev/TTYUSB07") : tty_name(i)) << ", 0\n";
  }
  cfg.close();
  // symlink fails when the name exists, so this depends on remove_tty_links having run. The target
  // does not exist, so stat on this name fails until tavd replaces the link.
  ASSERT_EQ(symlink("/dev/stale-target", tty_name(5).c_str()), 0);
  ASSERT_EQ(run({"sim-ctl", "log", "clear"}), 0);

  // The listener must join the group before tavd starts, because a multicast message is not kept
  // for sockets that join later.
  NoticeListener listener;
  ASSERT_TRUE(listener.ok());
  start_tavd();
  pid_t pid = tavd_pid();

  std::vector<uint8_t> notice = listener.next(60000);
  // 43 is the 16-byte netlink header plus the 27 characters of the payload text, without a
  // terminating NUL.
  ASSERT_EQ(notice.size(), 43u);
  tav_notify_view_st view{};
  ASSERT_EQ(tav_process_notify_parse(notice.data(), notice.size(), &view), 0);
  EXPECT_EQ(view.header.length, 43u);
  EXPECT_EQ(view.header.type, 0);
  EXPECT_EQ(view.header.flags, 0);
  EXPECT_EQ(view.header.seq, 0u);
  EXPECT_EQ(view.header.port_id, static_cast<uint32_t>(pid));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.payload), view.payload_length),
            "PROCESS_NOTIFY:TAVD_RESTART");

  // Start-up commands, in order. Lite mode starts phone 0's library only: phone 1's
  // AT^DPBINIT=0 fails in tavd (logged) and never reaches the modem.
  EXPECT_TRUE(log_has_after(0, "tp_misc_at_cmd_sync_send phone 1 AT^DPBINIT=0 fail"));
  // Read once without waiting: the test counts on the commands having been sent by the time the
  // notice arrives.
  std::string log;
  ASSERT_EQ(run({"sim-ctl", "log"}, &log), 0);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"phone=0 ", "AT^DPBINIT=0"}, {"phone=0 ", "AT^DMNSI=1"}, {"phone=0 ", "AT^APOK"}};
  // Looks for the expected entries as an ordered subsequence: other lines may stand between them,
  // but a swapped pair leaves next short. With AT^DMNSI=1 logged before AT^DPBINIT=0, next stops
  // at 1.
  size_t next = 0;
  std::istringstream lines(log);
  std::string line;
  while (next < expected.size() && std::getline(lines, line)) {
    if (line.find(expected[next].first) != std::string::npos &&
        line.find(expected[next].second) != std::string::npos) {
      ++next;
    }
  }
  EXPECT_EQ(next, expected.size()) << log;

  // 59 pseudo-terminals, client side mode 0660; the stale link replaced; none for "USB".
  EXPECT_TRUE(wait_for([] {
    int n = 0;
    for (int i = 1; i <= 60; ++i) {
      struct stat st;
      // stat follows the link, so a name counts only once its terminal exists.
      if (stat(tty_name(i).c_str(), &st) == 0) ++n;
    }
    return n == 59;
  }));
  for (int i = 1; i <= 60; ++i) {
    if (i == 7) continue;
    struct stat lst, st;
    // lstat looks at the link itself, while stat below looks at the terminal it leads to.
    ASSERT_EQ(lstat(tty_name(i).c_str(), &lst), 0) << tty_name(i);
    EXPECT_TRUE(S_ISLNK(lst.st_mode)) << tty_name(i);
    ASSERT_EQ(stat(tty_name(i).c_str(), &st), 0) << tty_name(i);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << tty_name(i);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << tty_name(i);
  }
  struct stat st;
  EXPECT_NE(lstat(tty_name(7).c_str(), &st), 0);
  EXPECT_NE(lstat("/dev/TTYUSB07", &st), 0);
  char target[64] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink(tty_name(5).c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;

  // Exactly one notice per start.
  EXPECT_TRUE(listener.next(1000).empty());
}

// Normal mode starts both phones from their NV records, so each gets its AT^DPBINIT=0.
TEST(TavdBoard, NormalStartUpSendsTheCommandsToBothPhonesInOrder) {
  stop_tavd();
  remove_tty_links();
  std::ofstream cfg(kCfg);
  cfg << "tty = /dev/TTYTAV01, 0\n";
  cfg.close();
  ASSERT_EQ(run({"sim-ctl", "log", "clear"}), 0);
  NoticeListener listener;
  ASSERT_TRUE(listener.ok());
  property_set("ctl.start", "tavd-normal");
  ASSERT_EQ(listener.next(60000).size(), 43u);

  std::string log;
  ASSERT_EQ(run({"sim-ctl", "log"}, &log), 0);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"phone=0 ", "AT^DPBINIT=0"},
      {"phone=1 ", "AT^DPBINIT=0"},
      {"phone=0 ", "AT^DMNSI=1"},
      {"phone=0 ", "AT^APOK"}};
  // Same ordered search as in the lite test; here phone 1's AT^DPBINIT=0 must come before phone
  // 0's AT^DMNSI=1.
  size_t next = 0;
  std::istringstream lines(log);
  std::string line;
  while (next < expected.size() && std::getline(lines, line)) {
    if (line.find(expected[next].first) != std::string::npos &&
        line.find(expected[next].second) != std::string::npos) {
      ++next;
    }
  }
  EXPECT_EQ(next, expected.size()) << log;
  property_set("ctl.stop", "tavd-normal");
  // tavd_pid goes by program path, not service name, so it also sees the process of this service.
  ASSERT_TRUE(wait_for([] { return tavd_pid() < 0; }));
}

TEST(TavdBoard, Sigusr2FromAnotherProcessIsOnlyLogged) {
  // Reuses a running tavd if there is one, so the test works alone as well as after others.
  if (tavd_pid() < 0) {
    const size_t start = log_size();
    start_tavd();
    // tavd blocks the signals before its entry line; a signal sent earlier takes its default
    // action.
    ASSERT_TRUE(wait_for([&] { return log_has_after(start, "----TAVD ENTRY"); }));
  }
  pid_t pid = tavd_pid();
  ASSERT_GT(pid, 0);
  size_t offset = log_size();
  // SIGPIPE after it: the signal thread takes them in order, so once SIGPIPE is logged the
  // SIGUSR2 has been handled, and an exit would have come before.
  ASSERT_EQ(run({"/bin/sh", "-c",
                 "kill -USR2 " + std::to_string(pid) + " && kill -PIPE " + std::to_string(pid)}),
            0);
  EXPECT_TRUE(wait_for([&] { return log_has_after(offset, "tavd receive signal 12"); }));
  EXPECT_TRUE(wait_for([&] { return log_has_after(offset, "tavd receive signal 13"); }));
  EXPECT_FALSE(log_has_after(offset, "tavd exit"));
  EXPECT_EQ(tavd_pid(), pid);
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(kill(pid, 0), 0);
}

TEST(TavdBoard, FailingModemManagerStopsStartUpAndKeepsTheProcess) {
  stop_tavd();
  remove_tty_links();
  // The fault is set in modem-sim before the start, so that the first initialisation already meets
  // it.
  ASSERT_EQ(run({"sim-ctl", "fail", "tp_mdm_init", "on"}), 0);
  NoticeListener listener;
  ASSERT_TRUE(listener.ok());
  size_t offset = log_size();
  start_tavd();
  pid_t pid = tavd_pid();
  ASSERT_TRUE(wait_for([&] { return log_has_after(offset, "MODEM manager init failure!"); }));
  // Nothing after the failing step: no notice, no pseudo-terminal, the process stays.
  EXPECT_TRUE(listener.next(3000).empty());
  struct stat st;
  EXPECT_NE(lstat(tty_name(1).c_str(), &st), 0);
  EXPECT_EQ(tavd_pid(), pid);
  // Together with the unchanged pid this shows that init did not have to restart the service.
  EXPECT_EQ(prop("init.svc.tavd"), "running");
  EXPECT_FALSE(log_has_after(offset, "Initialization ril r4q successful!"));
  // The fault is held by modem-sim, outside tavd, so it would also hit later starts if it stayed
  // on.
  run({"sim-ctl", "fail", "tp_mdm_init", "off"});
}
