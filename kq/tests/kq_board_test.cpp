// kt-qsv-kq started by init in a board: the KQ+ command pseudo-terminal end to end, the log
// services, service control, save/delete log, the shell service and the stop by kill-kq.
#include <cutils/properties.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/board_test.h"

namespace {

using board_test::kDeadlineMs;
using board_test::pids_of;
using board_test::read_file;
using board_test::wait_for;

const char kCmdTty[] = "/dev/ttykq0";
const char kOk[] = "\r\nOK\r\n";
const char kErr[] = "\r\nERROR: -1\r\n";

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Raw client side of a pseudo-terminal published under a path.
class Port {
 public:
  explicit Port(const char* path) {
    fd_ = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0) {
      struct termios t;
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~Port() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void put(const std::string& s) const {
    ASSERT_EQ(static_cast<ssize_t>(s.size()), write(fd_, s.data(), s.size()));
  }
  // Reads until the text read so far satisfies done(), or the deadline (long commands such as
  // a start that polls take seconds).
  template <class Done>
  std::string get_until(Done done, int deadline_ms = 60000) const {
    std::string got;
    long end = now_ms() + deadline_ms;
    while (!done(got) && now_ms() < end) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) break;
      char buf[512];
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // One request and its whole reply (ending in OK or in the error line).
  std::string ask(const std::string& line) const {
    put(line);
    return get_until([](const std::string& s) {
      auto ends = [&](const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
      };
      return ends("OK\r\n") || ends("ERROR: -1\r\n");
    });
  }
  int fd() const { return fd_; }
  // Reads until the other side has gone (end of file or EIO); false at the deadline.
  bool wait_closed(int deadline_ms = 60000) const {
    long end = now_ms() + deadline_ms;
    while (now_ms() < end) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) return false;
      char buf[512];
      if (read(fd_, buf, sizeof(buf)) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
bool is_link(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::vector<pid_t> capture_pids() { return pids_of({"/usr/bin/tcpdump"}); }
std::vector<pid_t> logcat_pids() { return pids_of({"/system/bin/logcat", "-r"}); }

// A process's command line with its words joined by blanks.
std::string cmdline_of(pid_t pid) {
  std::string c = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& ch : c)
    if (ch == '\0') ch = ' ';
  return c;
}

// The command lines of the running logcat loggers, sorted.
std::vector<std::string> logcat_lines() {
  std::vector<std::string> lines;
  for (pid_t p : logcat_pids()) lines.push_back(cmdline_of(p));
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string capture_line() {
  auto p = capture_pids();
  return p.size() == 1 ? cmdline_of(p[0]) : std::string();
}

pid_t kq_pid() { return static_cast<pid_t>(atoi(read_file("/tmp/kt-qsv-kq.pid").c_str())); }

// Writes kernel text into the board's kernel log (a FIFO the service reads).
void kmsg_write(const std::string& text) {
  int fd = open("/proc/kmsg", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << errno;
  EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
  close(fd);
}

// Descriptors of the service open on the kernel log: one per running kernel reader.
int kmsg_readers() {
  struct stat k;
  if (stat("/proc/kmsg", &k) != 0) return -1;
  std::string dir = "/proc/" + std::to_string(kq_pid()) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    struct stat st;
    if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 &&
        st.st_dev == k.st_dev && st.st_ino == k.st_ino)
      ++n;
  }
  closedir(d);
  return n;
}

// Occurrences of text in the board's log (init's control requests, the service's lines).
size_t log_count(const std::string& text) {
  std::string log = read_file("/dev/log/main");
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Every hang-up of the shell listener's client closes the listener and makes a new one.
const char kListenerClosed[] = "close_ptm fd[";
bool listener_settled() {
  return exists("/dev/ttykq1") &&
         log_count("kq_listener_loop fd[") == log_count(kListenerClosed) + 1;
}

const char kLogTable[] = "persist.sys.install.kt.log";
const char kDefaultTable[] =
    "/data/local/log,I1,3,5120,I2,5,8192,I3,5,20480,I4,5,5120,I5,5,5120,I6,5,5120";

void set_table(const std::string& value) {
  ASSERT_EQ(0, property_set(kLogTable, value.c_str()));
  ASSERT_TRUE(board_test::wait_prop(kLogTable, value));
}

// Text of the kernel-message file starts with the reader's time line.
bool starts_with_time_line(const std::string& text) {
  static const std::regex line("^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\]\n");
  return std::regex_search(text, line);
}

// The command port stays open across the tests: a client that closes makes the service
// recreate its pseudo-terminal, and a client opening the link meanwhile would get the old one.
std::unique_ptr<Port> g_cmd;
const Port& cmd_port() {
  if (!g_cmd) g_cmd.reset(new Port(kCmdTty));
  return *g_cmd;
}

void wait_service_up() {
  ASSERT_TRUE(board_test::wait_prop("init.svc.kt-qsv-kq", "running"));
  ASSERT_TRUE(wait_for([] { return exists(kCmdTty) && exists("/dev/ttykq1"); }));
}

// At boot the default table starts packet capture, three logcat processes and the kernel
// reader, and the trace file records the start-up.
TEST(KqBoard, BootStartsLoggers) {
  wait_service_up();
  EXPECT_TRUE(wait_for([] { return capture_pids().size() == 1; }));
  EXPECT_NE(std::string::npos, capture_line().find(
                                   " -p -v -s 0 -i any -w /data/local/log/ipdata.pcap -C 9 -W 5"))
      << capture_line();
  EXPECT_TRUE(wait_for([] { return logcat_pids().size() == 3; }));
  const std::string common = "/system/bin/logcat -r 5120 -v threadtime -v usec -v printable -n 5 ";
  const std::vector<std::string> want = {
      common + "-b events -f /data/local/log/logcat-events.log ",
      common + "-b radio -f /data/local/log/logcat-radio.log ",
      common + "-f /data/local/log/logcat.log ",
  };
  EXPECT_EQ(want, logcat_lines());
  for (const char* f : {"logcat.log", "logcat-events.log", "logcat-radio.log"})
    EXPECT_TRUE(wait_for([&] { return exists(std::string("/data/local/log/") + f); })) << f;
  EXPECT_TRUE(wait_for([] { return exists("/data/local/log/kmsg.log"); }));
  EXPECT_TRUE(exists("/data/local/log/ipdata.pcap0"));
  // Kernel text lands after the reader's time line.
  EXPECT_TRUE(wait_for([] { return kmsg_readers() == 1; }));
  kmsg_write("<6>kq-boot-kernel-line\n");
  EXPECT_TRUE(wait_for([] {
    return read_file("/data/local/log/kmsg.log").find("kq-boot-kernel-line") != std::string::npos;
  }));
  std::string kmsg = read_file("/data/local/log/kmsg.log");
  EXPECT_TRUE(starts_with_time_line(kmsg)) << kmsg;
  EXPECT_NE(std::string::npos, kmsg.find("]\n<6>kq-boot-kernel-line\n")) << kmsg;
  EXPECT_TRUE(wait_for([] { return read_file("/proc/sys/kernel/printk") == "7 4 1 7\n"; }))
      << read_file("/proc/sys/kernel/printk");
  EXPECT_TRUE(wait_for([] {
    return read_file("/data/local/log/kq.log").find("kq_handle_init ret_val[0]") != std::string::npos;
  })) << read_file("/data/local/log/kq.log");
  std::string pid = read_file("/tmp/kt-qsv-kq.pid");
  EXPECT_FALSE(pid.empty());
  std::string line;
  ASSERT_EQ(0, board_test::run({"sh", "-c", "ps -o args= -p $(cat /tmp/kt-qsv-kq.pid)"}, &line));
  EXPECT_NE(std::string::npos, line.find("/system/bin/kt-qsv-kq"));
}

// Framing, dispatch and replies of the command pseudo-terminal.
TEST(KqBoard, CommandReplies) {
  wait_service_up();
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  struct Case {
    const char* line;
    std::string reply;
  };
  const Case cases[] = {
      {"AT\r", kOk},
      {"at\r", kOk},
      {"KQ+KERNEL_LOG?\r", "\r\nKERNEL_LOG: 0\r\n\r\nOK\r\n"},
      {"KQ+KERNEL_LOG=2\r", kErr},
      {"KQ+KERNEL_LOG=x\r", kErr},
      {"KQ+START_SERVICE?\r", kErr},
      {"KQ+SYSTEM=?\r", kErr},
      {"KQ+NO_SUCH\r", kErr},
      {"kq+system=\"touch /data/kq-lower\"\r", kErr},
      {"KQ+SYSTEM=\"touch /data/kq-nocr\"", kErr},
      {"KQ+system=\"echo sys-ok > /data/kq-sys\"\r", kOk},
      {"KQ+SYSTEM=\"printf 'a\rb' > /data/kq-cr\"\r", kOk},
      {"KQ+SYSTEM=\"exit 3\"\r", kErr},
      {"KQ+QUERY_SERVICE=\"kt-qsv-kq\"\r", "\r\nQUERY_SERVICE: 1\r\n\r\nOK\r\n"},
      {"KQ+QUERY_SERVICE=\"no-such-svc\"\r", "\r\nQUERY_SERVICE: 0\r\n\r\nOK\r\n"},
      {"KQ+QUERY_SERVICE=\"x;touch /data/kq-inj\"\r", kErr},
      {"KQ+START_SERVICE=\"$(touch /data/kq-inj)\"\r", kErr},
      {"KQ+START_SERVICE=\"a;touch /data/kq-inj\"\r", kErr},
      {"KQ+QUERY_SERVICE=\"kq-01234567890123456789012345678901\"\r",  // 35 characters
       "\r\nQUERY_SERVICE: 0\r\n\r\nOK\r\n"},
      {"KQ+QUERY_SERVICE=\"kq-012345678901234567890123456789012\"\r", kErr},  // 36
      // A child of the service holds only its standard descriptors.
      {"KQ+SYSTEM=\"ls /proc/$$/fd > /data/kq-fds; true\"\r", kOk},
      {"KQ+SYSTEM=\"touch /data/t\"\r", kOk},
      {"KQ+SYSTEMX=\"touch /data/kq-prefix\"\r", kErr},  // the "+SYSTEM" row, argument "X=..."
      {"KQ+SYSTEM=\"echo run >> /data/kq-runs; exit 1\"\r", kErr},
      {"KQ+DATA_PACKETS_LOG=1\r", kOk},
      {"KQ+DATA_PACKETS_LOG=0\r", kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, port.ask(c.line)) << c.line;
  EXPECT_EQ("sys-ok\n", read_file("/data/kq-sys"));
  EXPECT_EQ("a\rb", read_file("/data/kq-cr"));
  EXPECT_TRUE(exists("/data/t"));
  EXPECT_EQ("0\n1\n2\n", read_file("/data/kq-fds"));
  // A failing command is run five times before the error reply.
  EXPECT_EQ("run\nrun\nrun\nrun\nrun\n", read_file("/data/kq-runs"));
  for (const char* never : {"/data/kq-lower", "/data/kq-nocr", "/data/kq-inj", "/data/kq-prefix"})
    EXPECT_FALSE(exists(never)) << never;
}

// Text that fills the request buffer without a line end gets the error reply and is dropped;
// the next command is served.
TEST(KqBoard, FullBufferDropped) {
  wait_service_up();
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  port.put("KQ+SYSTEM=\"" + std::string(260, 'x'));
  std::string errors = port.get_until([](const std::string& s) { return s.find(kErr) != std::string::npos; });
  ASSERT_NE(std::string::npos, errors.find(kErr)) << errors;
  port.put("KQ+KERNEL_LOG?\r");
  const std::string value = "\r\nKERNEL_LOG: ";
  std::string got = errors + port.get_until([](const std::string& s) {
    return s.size() >= 4 && s.compare(s.size() - 4, 4, "OK\r\n") == 0;
  });
  // Only error replies come before the value reply.
  size_t at = got.find(value);
  ASSERT_NE(std::string::npos, at) << got;
  std::string before = got.substr(0, at);
  for (size_t i = 0; i < before.size(); i += strlen(kErr)) EXPECT_EQ(kErr, before.substr(i, strlen(kErr)));
  EXPECT_EQ(0u, before.size() % strlen(kErr)) << before;
}

// A client that closes the command port and opens it again is served: the service publishes
// a fresh pseudo-terminal under the same name.
TEST(KqBoard, CommandClientReopens) {
  wait_service_up();
  ASSERT_EQ(kOk, cmd_port().ask("AT\r"));
  const std::string opened = "mapping[/dev/ttykq0]";
  size_t before = log_count(opened);
  g_cmd.reset();
  ASSERT_TRUE(wait_for([&] { return log_count(opened) > before; }));
  EXPECT_EQ(kOk, cmd_port().ask("AT\r"));
  EXPECT_EQ("\r\nKERNEL_LOG: 0\r\n\r\nOK\r\n", cmd_port().ask("KQ+KERNEL_LOG?\r"));
}

// The kernel and dmesg switches keep the settings file: three flag bytes 0/1 with blanks.
TEST(KqBoard, SwitchesWriteSettings) {
  wait_service_up();
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(kOk, port.ask("KQ+DMESG_LOG=1\r"));
  EXPECT_EQ(std::string("\0 \1 \0", 5), read_file("/data/kt-qsv-kq.set"));
  EXPECT_TRUE(wait_for([] { return exists("/data/local/log/dmesg.log"); }));
  EXPECT_EQ("\r\nDMESG_LOG: 1\r\n\r\nOK\r\n", port.ask("KQ+DMESG_LOG?\r"));
  // The log services' reader runs from boot; the switch starts one more, once.
  ASSERT_TRUE(wait_for([] { return kmsg_readers() == 1; }));
  EXPECT_EQ(kOk, port.ask("KQ+KERNEL_LOG=1\r"));
  EXPECT_TRUE(wait_for([] { return kmsg_readers() == 2; }));
  EXPECT_EQ(kOk, port.ask("KQ+KERNEL_LOG=1\r"));
  EXPECT_EQ("\r\nKERNEL_LOG: 1\r\n\r\nOK\r\n", port.ask("KQ+KERNEL_LOG?\r"));
  EXPECT_EQ(2, kmsg_readers());
  EXPECT_EQ(std::string("\1 \1 \0", 5), read_file("/data/kt-qsv-kq.set"));
  EXPECT_EQ(kOk, port.ask("KQ+KERNEL_LOG=0\r"));
  // The stopped reader has closed its files.
  EXPECT_TRUE(wait_for([] { return kmsg_readers() == 1; }));
  EXPECT_EQ(kOk, port.ask("KQ+DMESG_LOG=0\r"));
  EXPECT_EQ(std::string("\0 \0 \0", 5), read_file("/data/kt-qsv-kq.set"));
}

// Start, query and stop of an init service by name, and the auto-start list.
TEST(KqBoard, ServiceControl) {
  wait_service_up();
  ASSERT_EQ(0, symlink("/bin/sleep", "/data/kq-sleeper"));
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  EXPECT_EQ("\r\nQUERY_SERVICE: 0\r\n\r\nOK\r\n", port.ask("KQ+QUERY_SERVICE=\"kq-sleeper\"\r"));
  EXPECT_EQ(kOk, port.ask("KQ+START_SERVICE=\"kq-sleeper\"\r"));
  EXPECT_EQ("running", board_test::prop("init.svc.kq-sleeper"));
  EXPECT_EQ("\r\nQUERY_SERVICE: 1\r\n\r\nOK\r\n", port.ask("KQ+QUERY_SERVICE=\"kq-sleeper\"\r"));
  // Already running: OK at once, and init is not asked again.
  const size_t starts = log_count("ctl.start kq-sleeper");
  EXPECT_EQ(1u, starts);
  EXPECT_EQ(kOk, port.ask("KQ+START_SERVICE=\"kq-sleeper\"\r"));
  EXPECT_EQ(starts, log_count("ctl.start kq-sleeper"));
  EXPECT_EQ(kOk, port.ask("KQ+STOP_SERVICE=\"kq-sleeper\"\r"));
  EXPECT_TRUE(pids_of({"/data/kq-sleeper"}).empty());
  EXPECT_EQ(kOk, port.ask("KQ+STOP_SERVICE=\"kq-sleeper\"\r"));  // not running
  EXPECT_EQ(kErr, port.ask("KQ+START_SERVICE=\"kq-none\"\r"));   // never comes up

  // Names matching init or the service itself are never signalled.
  const pid_t self = kq_pid();
  EXPECT_EQ(kErr, port.ask("KQ+STOP_SERVICE=\"board-init\"\r"));
  EXPECT_EQ(kErr, port.ask("KQ+STOP_SERVICE=\"kt-qsv-kq\"\r"));
  EXPECT_EQ(self, kq_pid());
  EXPECT_EQ(0, kill(self, 0));
  EXPECT_EQ(kOk, port.ask("AT\r"));

  // The event-log collector is started through its switch property.
  ASSERT_EQ(0, symlink("/bin/sleep", "/data/kt-elog"));
  EXPECT_EQ(kOk, port.ask("KQ+START_SERVICE=\"kt-elog\"\r"));
  EXPECT_EQ("1", board_test::prop("ril.kt.elog.state"));
  EXPECT_FALSE(pids_of({"/data/kt-elog"}).empty());
  EXPECT_EQ(0u, log_count("ctl.start kt-elog"));
  EXPECT_EQ(kOk, port.ask("KQ+STOP_SERVICE=\"kt-elog\"\r"));

  EXPECT_EQ(kOk, port.ask("KQ+AUTO_START_SERVICE=\"kq-sleeper\",1\r"));
  EXPECT_EQ("\r\nAUTO_START_SERVICE: 1\r\n\r\nOK\r\n",
            port.ask("KQ+AUTO_START_SERVICE=\"kq-sleeper\",2\r"));
  std::string list = read_file("/data/kt-qsv-kq/auto-start.lst");
  ASSERT_EQ(400u, list.size());
  EXPECT_EQ(std::string("kq-sleeper\0", 11), list.substr(0, 11));
  EXPECT_EQ(kErr, port.ask("KQ+AUTO_START_SERVICE=\"kq-sleeper\",7\r"));

  // A full list refuses an eleventh name and its file stays as it was.
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(kOk, port.ask("KQ+AUTO_START_SERVICE=\"kq-fill" + std::to_string(i) + "\",1\r")) << i;
  const std::string full = read_file("/data/kt-qsv-kq/auto-start.lst");
  ASSERT_EQ(400u, full.size());
  EXPECT_EQ(kErr, port.ask("KQ+AUTO_START_SERVICE=\"kq-eleventh\",1\r"));
  EXPECT_EQ(full, read_file("/data/kt-qsv-kq/auto-start.lst"));
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(kOk, port.ask("KQ+AUTO_START_SERVICE=\"kq-fill" + std::to_string(i) + "\",0\r")) << i;
  EXPECT_EQ(std::string("kq-sleeper\0", 11) + std::string(389, '\0'),
            read_file("/data/kt-qsv-kq/auto-start.lst"));
}

// The shell service hands out a shell on a fresh pseudo-terminal: "shell:" with a command line
// runs it, "shell:" alone an interactive shell, any other request only a name.
TEST(KqBoard, ShellService) {
  wait_service_up();
  ASSERT_TRUE(wait_for(listener_settled));
  const size_t closes = log_count(kListenerClosed);
  auto listener_ptr = std::make_unique<Port>("/dev/ttykq1");
  const Port& listener = *listener_ptr;
  ASSERT_TRUE(listener.ok());
  auto connect = [&](const std::string& request) {
    listener.put(request);
    std::string name = listener.get_until(
        [](const std::string& s) { return s.find("/dev/pts/") == 0 && s.size() > 9; });
    EXPECT_EQ(0u, name.find("/dev/pts/")) << request << ": " << name;
    return name;
  };

  std::string name = connect("shell:echo kq-shell-$((6*7))");
  {
    Port conn(name.c_str());
    ASSERT_TRUE(conn.ok()) << name;
    listener.put("ok");
    std::string out = conn.get_until([](const std::string& s) { return s.find("kq-shell-42") != std::string::npos; });
    EXPECT_NE(std::string::npos, out.find("kq-shell-42")) << out;
    // The shell has ended: the service closes the connection.
    EXPECT_TRUE(conn.wait_closed()) << name;
  }

  name = connect("shell:");
  {
    Port conn(name.c_str());
    ASSERT_TRUE(conn.ok()) << name;
    listener.put("ok");
    conn.put("echo kq-inter-$((5*5)); exit\n");
    std::string out = conn.get_until([](const std::string& s) { return s.find("kq-inter-25") != std::string::npos; });
    EXPECT_NE(std::string::npos, out.find("kq-inter-25")) << out;
  }

  name = connect("foo");
  listener.put("ok");
  // No shell: the connection is closed, so its device goes away.
  EXPECT_TRUE(wait_for([&] { return !exists(name); })) << name;
  // The client leaves; the next test finds the new listener.
  listener_ptr.reset();
  EXPECT_TRUE(wait_for([&] { return log_count(kListenerClosed) > closes && listener_settled(); }));
}

// The listener's client closes: the service publishes a fresh listener under the same name,
// which serves the next client.
TEST(KqBoard, ShellListenerRelinked) {
  wait_service_up();
  ASSERT_TRUE(wait_for(listener_settled));
  size_t before = log_count(kListenerClosed);
  {
    // The slave as the service left it: system's and radio's, 0660, its modes from the
    // master (input flags 0, output mask 0x3B cleared with ONLCR kept, no echo or canon).
    struct stat st;
    ASSERT_EQ(0, stat("/dev/ttykq1", &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_EQ(1000u, st.st_uid);
    EXPECT_EQ(1001u, st.st_gid);
    int fd = open("/dev/ttykq1", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct termios t;
    EXPECT_EQ(0, tcgetattr(fd, &t));
    close(fd);
    EXPECT_EQ(0u, t.c_iflag);
    EXPECT_EQ(0u, t.c_oflag & 0x3Bu);
    EXPECT_NE(0u, t.c_oflag & static_cast<tcflag_t>(ONLCR));
    EXPECT_EQ(0u, t.c_lflag & 0x1Bu);
  }
  ASSERT_TRUE(wait_for([&] { return log_count(kListenerClosed) > before && listener_settled(); }));
  Port listener("/dev/ttykq1");
  ASSERT_TRUE(listener.ok());
  listener.put("shell:echo kq-relinked");
  std::string name = listener.get_until([](const std::string& s) { return s.size() > 9; });
  ASSERT_EQ(0u, name.find("/dev/pts/")) << name;
  Port conn(name.c_str());
  ASSERT_TRUE(conn.ok()) << name;
  listener.put("ok");
  std::string out = conn.get_until([](const std::string& s) { return s.find("kq-relinked") != std::string::npos; });
  EXPECT_NE(std::string::npos, out.find("kq-relinked")) << out;
}

// A second start is refused while one instance runs.
TEST(KqBoard, SecondInstanceRefused) {
  wait_service_up();
  std::string out;
  EXPECT_EQ(0, board_test::run({"/system/bin/kt-qsv-kq"}, &out));
  EXPECT_EQ("/system/bin/kt-qsv-kq already run.\n", out);
}

// Delete log removes the loggers' files, keeps the others and starts the loggers again.
TEST(KqBoard, DeleteLogRestartsLoggers) {
  wait_service_up();
  ASSERT_TRUE(wait_for([] { return capture_pids().size() == 1 && logcat_pids().size() == 3; }));
  pid_t old_capture = capture_pids()[0];
  std::vector<pid_t> old_logcats = logcat_pids();
  struct File {
    const char* name;
    bool kept;
  };
  const File files[] = {
      {"tavd.log", true},          {"dmesg.log.1", true},
      {"kq.log", true},            {"elog_0001.log", true},
      {"logcat.log.4", false},     {"logcat-events.log.2", false},
      {"logcat-radio.log.1", false}, {"kmsg.log.3", false},
      {"ipdata.pcap3", false},     {"kt-poweron-log.log.1", false},
  };
  for (const File& f : files) {
    if (!exists(std::string("/data/local/log/") + f.name))
      board_test::write_file(std::string("/data/local/log/") + f.name, "old");
  }
  board_test::write_file("/data/local/log-modem-7.tgz", "old");
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
  for (const File& f : files) EXPECT_EQ(f.kept, exists(std::string("/data/local/log/") + f.name)) << f.name;
  EXPECT_FALSE(exists("/data/local/log-modem-7.tgz"));
  EXPECT_TRUE(wait_for([&] {
    auto p = capture_pids();
    return p.size() == 1 && p[0] != old_capture;
  }));
  // The loggers run again on fresh files; no logcat from before is left.
  EXPECT_TRUE(wait_for([&] {
    auto now = logcat_pids();
    if (now.size() != 3) return false;
    for (pid_t p : now)
      if (std::find(old_logcats.begin(), old_logcats.end(), p) != old_logcats.end()) return false;
    return true;
  }));
  // A fresh kernel-message file: the time line, none of the earlier text, no copies.
  EXPECT_TRUE(wait_for([] { return starts_with_time_line(read_file("/data/local/log/kmsg.log")); }));
  EXPECT_EQ(std::string::npos, read_file("/data/local/log/kmsg.log").find("kq-boot-kernel-line"));
  EXPECT_FALSE(exists("/data/local/log/kmsg.log.1"));

  // Loggers that ended on their own are forgotten: the next stop signals none of their pids.
  const std::vector<pid_t> ended = logcat_pids();
  ASSERT_EQ(3u, ended.size());
  for (pid_t p : ended) kill(p, SIGKILL);
  // Reaped (the service forgets a logger before its waiter reaps it).
  ASSERT_TRUE(wait_for([&] {
    for (pid_t p : ended)
      if (exists("/proc/" + std::to_string(p))) return false;
    return true;
  }));
  const size_t kills = log_count("LOGCAT kill");
  const size_t forgotten = log_count("type[I4] pid[0]");
  EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
  EXPECT_EQ(kills, log_count("LOGCAT kill"));
  EXPECT_EQ(forgotten + 1, log_count("type[I4] pid[0]"));
  EXPECT_TRUE(wait_for([] { return logcat_pids().size() == 3; }));
}

// The capture program at the shell-writable /data/local/tmp runs as root only when it is
// root's alone; otherwise it is made anew through the export library.
TEST(KqBoard, CaptureProgramChecked) {
  wait_service_up();
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  const char prog[] = "/data/local/tmp/tcpdump";
  const std::string planted =
      "#!/bin/sh\necho ran >> /data/kq-planted\nexec /usr/bin/tcpdump -Z root \"$@\"\n";
  struct Case {
    mode_t mode;
    bool link;  // a symbolic link to the planted file instead of the file
    bool runs;
  };
  const Case cases[] = {{0777, false, false}, {0775, false, false}, {0755, true, false}, {0755, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.link ? " link" : ""));
    unlink("/data/kq-planted");
    unlink(prog);
    const std::string file = c.link ? std::string("/data/kq-planted-prog") : std::string(prog);
    board_test::write_file(file, planted);
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    if (c.link) {
      ASSERT_EQ(0, symlink(file.c_str(), prog));
    }
    EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
    EXPECT_TRUE(wait_for([] { return capture_pids().size() == 1; }));
    EXPECT_EQ(c.runs, exists("/data/kq-planted"));
    struct stat st;
    ASSERT_EQ(0, lstat(prog, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, static_cast<int>(st.st_mode & (S_IWGRP | S_IWOTH)));
    EXPECT_EQ(c.runs, read_file(prog) == planted);
  }
  unlink("/data/kq-planted");
  unlink("/data/kq-planted-prog");
  // Leave the launcher the export library makes.
  unlink(prog);
  EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
  EXPECT_TRUE(wait_for([] { return capture_pids().size() == 1; }));
}

// The log-service table decides which loggers a restart of the loggers (delete log) starts,
// with which arguments; a table that does not parse starts nothing.
TEST(KqBoard, LogTableVariants) {
  wait_service_up();
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  struct Case {
    const char* table;
    const char* reply;
    const char* capture;  // the capture's arguments from "-w", or nullptr for none
    std::vector<std::string> logcats;  // "-f" files of the logcat loggers, sorted
    bool reader;
    const char* printk;  // nullptr: not changed
  };
  const std::string ev = "/data/local/log/logcat-events.log", lc = "/data/local/log/logcat.log";
  const Case cases[] = {
      // The AT relay service's form: nothing runs, the console levels go down.
      {"/data/local/log,I1,0,0,I2,0,0,I3,0,0,I4,0,0,I5,0,0,I6,0,0", kOk, nullptr, {}, false,
       "3 3 1 3\n"},
      {"/data/local/log,I1,3,5120,I2,5,8192", kErr, nullptr, {}, false, nullptr},
      {"/data/local/log,I1,3,5120,I2,5,999,I3,0,0,I4,0,0,I5,0,0,I6,0,0", kOk,
       "-w /data/local/log/ipdata.pcap -C 1 -W 5", {}, false, nullptr},
      {"/data/local/log,I1,3,5120,I2,5,1000,I3,0,0,I4,0,0,I5,0,0,I6,0,0", kOk,
       "-w /data/local/log/ipdata.pcap -C 2 -W 5", {}, false, nullptr},
      {"/data/local/log,I1,3,5120,I2,3,8192,I3,5,20480,I4,0,0,I5,0,0,I6,0,0", kOk,
       "-w /data/local/log/ipdata.pcap -C 9 -W 3", {}, true, "7 4 1 7\n"},
      // Types of positions 4 and 6 swapped: the type text picks the logcat.
      {"/data/local/log,I1,3,5120,I2,0,0,I3,0,0,I6,0,0,I5,5,5120,I4,5,5120", kOk, nullptr,
       {ev, lc}, false, nullptr},
      // Types of positions 2 and 3 swapped: the position picks the logger.
      {"/data/local/log,I1,3,5120,I3,4,8192,I2,0,0,I4,0,0,I5,0,0,I6,0,0", kOk,
       "-w /data/local/log/ipdata.pcap -C 9 -W 4", {}, false, nullptr},
      {"/data/l;touch /data/kq-semi,I1,0,0,I2,5,8192,I3,0,0,I4,0,0,I5,0,0,I6,0,0", kErr, nullptr,
       {}, false, nullptr},
      {"/data/l$(touch /data/kq-semi),I1,0,0,I2,5,8192,I3,0,0,I4,0,0,I5,0,0,I6,0,0", kErr,
       nullptr, {}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    set_table(c.table);
    EXPECT_EQ(c.reply, port.ask("KQ+DELETE_LOG\r"));
    if (c.capture) {
      EXPECT_TRUE(wait_for([] { return capture_pids().size() == 1; }));
      EXPECT_NE(std::string::npos, capture_line().find(c.capture)) << capture_line();
    } else {
      EXPECT_TRUE(capture_pids().empty());
    }
    EXPECT_TRUE(wait_for([&] { return logcat_pids().size() == c.logcats.size(); }));
    std::vector<std::string> files;
    for (const std::string& line : logcat_lines()) {
      size_t at = line.find(" -f ");
      files.push_back(at == std::string::npos ? line : line.substr(at + 4, line.find(' ', at + 4) - at - 4));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(c.logcats, files);
    EXPECT_TRUE(wait_for([&] { return kmsg_readers() == (c.reader ? 1 : 0); }));
    EXPECT_EQ(c.reader, exists("/data/local/log/kmsg.log"));
    if (c.printk) {
      EXPECT_EQ(c.printk, read_file("/proc/sys/kernel/printk"));
    }
  }
  EXPECT_FALSE(exists("/data/kq-semi"));

  // A small kernel-message file wraps: writing goes on from offset 0, the file stays small.
  set_table("/data/local/log,I1,0,0,I2,0,0,I3,5,1,I4,0,0,I5,0,0,I6,0,0");
  EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
  ASSERT_TRUE(wait_for([] { return kmsg_readers() == 1; }));
  kmsg_write("kq-wrap-first\n");
  for (int i = 0; i < 30; ++i) kmsg_write(std::string(99, 'f') + "\n");
  kmsg_write("kq-wrap-last\n");
  EXPECT_TRUE(wait_for([] {
    return read_file("/data/local/log/kmsg.log").find("kq-wrap-last") != std::string::npos;
  }));
  std::string kmsg = read_file("/data/local/log/kmsg.log");
  EXPECT_LE(kmsg.size(), 1024u + 99u);
  EXPECT_EQ(std::string::npos, kmsg.find("kq-wrap-first"));
  EXPECT_FALSE(starts_with_time_line(kmsg));

  // Back to the default table for the tests after this one.
  set_table(kDefaultTable);
  EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
  EXPECT_TRUE(wait_for([] { return capture_pids().size() == 1 && logcat_pids().size() == 3; }));
}

// A kernel reader that starts rotates the kernel-message file by the table's count: count 1
// removes the old file and keeps no copy, a larger count keeps it as copy 1.
TEST(KqBoard, KernelReaderRotation) {
  wait_service_up();
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  struct Case {
    int count;
    bool copy;
  };
  for (const Case& c : {Case{1, false}, Case{3, true}}) {
    SCOPED_TRACE(c.count);
    set_table("/data/local/log,I1,0,0,I2,0,0,I3," + std::to_string(c.count) + ",20480,I4,0,0,I5,0,0,I6,0,0");
    EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
    ASSERT_TRUE(wait_for([] { return kmsg_readers() == 1; }));
    const std::string mark = "kq-rotation-" + std::to_string(c.count) + "\n";
    kmsg_write(mark);
    ASSERT_TRUE(wait_for([&] { return read_file("/data/local/log/kmsg.log").find(mark) != std::string::npos; }));
    // The switch starts a second reader, which rotates before it opens the file.
    EXPECT_EQ(kOk, port.ask("KQ+KERNEL_LOG=1\r"));
    EXPECT_TRUE(wait_for([] { return kmsg_readers() == 2; }));
    EXPECT_TRUE(wait_for([] { return starts_with_time_line(read_file("/data/local/log/kmsg.log")); }));
    EXPECT_EQ(std::string::npos, read_file("/data/local/log/kmsg.log").find(mark));
    EXPECT_EQ(c.copy, read_file("/data/local/log/kmsg.log.1").find(mark) != std::string::npos);
    EXPECT_FALSE(exists("/data/local/log/kmsg.log.2"));
    EXPECT_EQ(kOk, port.ask("KQ+KERNEL_LOG=0\r"));
    EXPECT_TRUE(wait_for([] { return kmsg_readers() == 1; }));
  }
  set_table(kDefaultTable);
  EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
  EXPECT_TRUE(wait_for([] { return capture_pids().size() == 1 && logcat_pids().size() == 3; }));
}

// Save log copies the log folder and snapshots into a time-stamped folder on the SD card; a
// base folder that cannot be made gives the error reply.
TEST(KqBoard, SaveLog) {
  wait_service_up();
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(kOk, port.ask("KQ+KQVE_LOG\r"));
  std::string found;
  board_test::run({"sh", "-c", "ls -d /storage/real_sd/logs/*_*"}, &found);
  std::string dir = found.substr(0, found.find('\n'));
  static const std::regex dated("^/storage/real_sd/logs/[0-9]{4}(_[0-9]{2}){5}$");
  EXPECT_TRUE(std::regex_match(dir, dated)) << found;
  EXPECT_TRUE(exists(dir + "/log/kq.log")) << dir;
  EXPECT_NE(std::string::npos, read_file(dir + "/getprop.log").find("[init.svc.kt-qsv-kq]")) << dir;
  EXPECT_NE(std::string::npos, read_file(dir + "/ps.log").find("kt-qsv-kq")) << dir;
  EXPECT_NE(std::string::npos, read_file(dir + "/bugreport.log").find("== bugreport")) << dir;

  // The base folder is taken by a file: nothing can be made there.
  ASSERT_EQ(0, board_test::run({"rm", "-rf", "/storage/real_sd/logs"}));
  board_test::write_file("/storage/real_sd/logs", "in the way");
  EXPECT_EQ(kErr, port.ask("KQ+KQVE_LOG\r"));
  EXPECT_EQ("in the way", read_file("/storage/real_sd/logs"));
  unlink("/storage/real_sd/logs");
}

// kill-kq stops the loggers and has init stop the service; a restart runs the auto-start list;
// "host:kill" on the shell service ends the process.
TEST(KqBoard, StopAndRestart) {
  wait_service_up();
  g_cmd.reset();
  ASSERT_TRUE(wait_for([] { return kmsg_readers() == 1; }));
  kmsg_write("kq-before-restart\n");
  ASSERT_TRUE(wait_for([] {
    return read_file("/data/local/log/kmsg.log").find("kq-before-restart") != std::string::npos;
  }));
  ASSERT_EQ(0, board_test::run({"/system/bin/kill-kq"}));
  EXPECT_TRUE(board_test::wait_prop("init.svc.kt-qsv-kq", "stopped"));
  EXPECT_TRUE(wait_for([] { return capture_pids().empty() && logcat_pids().empty(); }));
  EXPECT_FALSE(is_link(kCmdTty));
  // No link is left to a freed terminal that the next run could hand out for the other port.
  EXPECT_FALSE(is_link("/dev/ttykq1"));
  std::string trace = read_file("/data/local/log/kq.log");
  EXPECT_NE(std::string::npos, trace.find("signal_treatment signal[12-SIGUSR2]")) << trace;
  EXPECT_NE(std::string::npos, trace.find("signal_treatment PUB_UTIL_RESET_PROCESS_SIGNAL exit")) << trace;

  // With no instance running, the options are read: -h prints the usage, -c and -p are taken.
  std::string out;
  EXPECT_EQ(0, board_test::run({"/system/bin/kt-qsv-kq", "-h"}, &out));
  EXPECT_EQ(0u, out.find("\nUsage: /system/bin/kt-qsv-kq [OPTION]\n  -d <device name>")) << out;
  out.clear();
  EXPECT_EQ(0, board_test::run({"/system/bin/kt-qsv-kq", "-d", "/dev/x"}, &out));
  EXPECT_NE(std::string::npos, out.find("Usage:")) << out;
  // Every start rotates the trace file first: after six starts copies 1 to 5 hold the five
  // before the last, and no sixth copy is made.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(0, board_test::run({"/system/bin/kt-qsv-kq", "-h"}, &out));
  for (int k = 1; k <= 5; ++k) {
    std::string copy = read_file("/data/local/log/kq.log." + std::to_string(k));
    EXPECT_NE(std::string::npos, copy.find("prompt_usage exit")) << k;
    EXPECT_EQ(std::string::npos, copy.find("kq_handle_init")) << k;
  }
  EXPECT_FALSE(exists("/data/local/log/kq.log.6"));

  // A panic log left by the kernel is moved into the log folder at the next start, the one
  // from before kept as copy 1.
  mkdir("/data/dontpanic", 0775);
  board_test::write_file("/data/dontpanic/apanic_console", "panic-text\n");
  board_test::write_file("/data/local/log/apanic_console", "older\n");
  board_test::write_file("/data/dontpanic/apanic_threads", "threads-text\n");
  for (int k = 0; k <= 3; ++k)
    board_test::write_file("/data/local/log/apanic_threads" + (k ? "." + std::to_string(k) : std::string()),
                           "threads-" + std::to_string(k) + "\n");

  ASSERT_EQ(0, property_set("ctl.start", "kt-qsv-kq"));
  wait_service_up();
  EXPECT_TRUE(wait_for([] { return !exists("/data/dontpanic/apanic_console"); }));
  EXPECT_EQ(0u, read_file("/data/local/log/apanic_console").find("panic-text\n"));
  EXPECT_GT(read_file("/data/local/log/apanic_console").size(), std::string("panic-text\n").size());
  EXPECT_EQ("older\n", read_file("/data/local/log/apanic_console.1"));
  // Three copies are kept: the oldest goes.
  EXPECT_FALSE(exists("/data/dontpanic/apanic_threads"));
  EXPECT_EQ(0u, read_file("/data/local/log/apanic_threads").find("threads-text\n"));
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ("threads-" + std::to_string(k - 1) + "\n",
              read_file("/data/local/log/apanic_threads." + std::to_string(k)));
  EXPECT_TRUE(wait_for([] { return !pids_of({"/data/kq-sleeper"}).empty(); }));
  // The kernel reader of the new run keeps the old file as its first copy.
  EXPECT_NE(std::string::npos, read_file("/data/local/log/kmsg.log.1").find("kq-before-restart"));
  EXPECT_TRUE(wait_for([] { return starts_with_time_line(read_file("/data/local/log/kmsg.log")); }));
  std::string before = read_file("/tmp/kt-qsv-kq.pid");
  const std::string exited =
      "service kt-qsv-kq (pid " + std::to_string(kq_pid()) + ") exited with status 0";
  {
    Port listener("/dev/ttykq1");
    ASSERT_TRUE(listener.ok());
    listener.put("host:kill");
  }
  // init brings the ended service back with a new process.
  EXPECT_TRUE(wait_for([&] {
    std::string now = read_file("/tmp/kt-qsv-kq.pid");
    return !now.empty() && now != before && exists(kCmdTty);
  })) << before;
  EXPECT_EQ(1u, log_count(exited)) << exited;
  // The ended run's trace is the first copy now.
  EXPECT_NE(std::string::npos, read_file("/data/local/log/kq.log.1").find("host:kill exit"));
  // Its loggers ended with it: one set runs, the new run's.
  EXPECT_TRUE(wait_for([] { return capture_pids().size() == 1 && logcat_pids().size() == 3; }));
}

// With /data short of space (the service run in a mount namespace of its own with a small
// tmpfs on /data): only the alphabetically last protected file goes, no logger starts, and
// delete log removes the files but answers with the error.
TEST(KqBoard, LowSpaceOnData) {
  wait_service_up();
  g_cmd.reset();
  ASSERT_EQ(0, board_test::run({"/system/bin/kill-kq"}));
  ASSERT_TRUE(board_test::wait_prop("init.svc.kt-qsv-kq", "stopped"));
  ASSERT_TRUE(wait_for([] {
    return capture_pids().empty() && logcat_pids().empty() && !exists(kCmdTty);
  }));
  const char script[] =
      "mount -t tmpfs -o size=8m kq-data /data || exit 90\n"
      "mkdir -p /data/.protect /data/local/log\n"
      "for f in b c a; do echo $f > /data/.protect/$f; done\n"
      "echo old > /data/local/log/logcat.log.1; echo old > /data/local/log/kmsg.log.2\n"
      "dd if=/dev/zero of=/data/fill bs=64k 2>/dev/null\n"
      "truncate -s -128K /data/fill || exit 91\n"
      "exec /system/bin/kt-qsv-kq\n";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execlp("unshare", "unshare", "-m", "sh", "-c", script, static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string data = "/proc/" + std::to_string(child) + "/root/data";
  EXPECT_TRUE(wait_for([&] {
    return read_file(data + "/local/log/kq.log").find("kq_handle_init ret_val[0]") != std::string::npos &&
           exists(kCmdTty);
  })) << read_file(data + "/local/log/kq.log");
  EXPECT_TRUE(exists(data + "/.protect/a"));
  EXPECT_TRUE(exists(data + "/.protect/b"));
  EXPECT_FALSE(exists(data + "/.protect/c"));
  EXPECT_TRUE(capture_pids().empty());
  EXPECT_TRUE(logcat_pids().empty());
  EXPECT_FALSE(exists(data + "/local/log/kmsg.log"));
  {
    Port port(kCmdTty);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(kErr, port.ask("KQ+DELETE_LOG\r"));
    EXPECT_FALSE(exists(data + "/local/log/logcat.log.1"));
    EXPECT_FALSE(exists(data + "/local/log/kmsg.log.2"));
    EXPECT_TRUE(capture_pids().empty());
  }
  kill(child, SIGTERM);
  int status = -1;
  EXPECT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_EQ(0, property_set("ctl.start", "kt-qsv-kq"));
  wait_service_up();
}

}  // namespace
