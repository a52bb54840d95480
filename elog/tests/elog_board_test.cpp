// kt-elog in a board against modem-sim's log channels: capture into files, stop by signal,
// hand-over to a PC log agent, restart after the AT channel daemon restarted, early exits.
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msim_log_client.h"
#include "support/board_test.h"
#include "elog/elog_util.h"
#include "elog_frames.h"
#include "support/board_test.h"
#include "tavd/notify.h"

namespace {

using board_test::prop;
using board_test::read_file;
using board_test::wait_for;

const char kCfgDir[] = "/data/elog-test";
const char kIntents[] = "/data/board/intents";

std::vector<pid_t> elog_pids() { return board_test::pids_of({"/system/bin/kt-elog"}); }

std::string sim_log() { return msim_log::entries(); }
bool sim_saw(const std::string& what) { return msim_log::saw(what); }

// Exit statuses broadcast after `from` bytes of the intents record.
std::vector<int> statuses_since(size_t from) {
  std::vector<int> out;
  std::string all = read_file(kIntents);
  if (from > all.size()) return out;
  std::string s = all.substr(from);
  size_t pos = 0;
  while ((pos = s.find("KT_ELOG_EXIT_STATUS", pos)) != std::string::npos) {
    size_t at = s.find("Status ", pos);
    size_t eol = s.find('\n', pos);
    if (at != std::string::npos && at < eol) out.push_back(atoi(s.c_str() + at + 7));
    pos = eol == std::string::npos ? s.size() : eol;
  }
  return out;
}

// Starts kt-elog finished so far: each says so after the last request it wrote.
size_t starts() {
  const std::string log = read_file("/dev/log/main");
  size_t n = 0;
  for (size_t p = log.find("start_modem success."); p != std::string::npos; p = log.find("start_modem success.", p + 1)) ++n;
  return n;
}

// The only file in a folder whose name ends with `tail`.
std::string find_file(const std::string& dir, const std::string& tail) {
  std::string out;
  board_test::run({"ls", dir}, &out);
  size_t start = 0;
  while (start < out.size()) {
    size_t eol = out.find('\n', start);
    std::string name = out.substr(start, eol - start);
    if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
      return dir + "/" + name;
    }
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  return "";
}

const char kBaseCfg[] =
    "elog.open.pf = 0\nelog.open.pfm = 1\nelog.open.hls = 1\nelog.open.l1 = 0\nelog.open.l2 = 0\n"
    "elog.filter.hls = /data/elog-test/hls.flt\nelog.filter.pfm = /data/elog-test/pfm.flt\n"
    "elog.log.name = elog\n";

// The service's configuration: the two channels of the tests and `more` lines (later lines win).
void write_cfg(const std::string& more) {
  board_test::write_file(std::string(kCfgDir) + "/kt-elog.cfg", kBaseCfg + more);
}

void write_setup() {
  mkdir(kCfgDir, 0755);
  std::ofstream(std::string(kCfgDir) + "/hls.flt") << "HEADER01FILTERDATA-HLS";
  std::ofstream(std::string(kCfgDir) + "/pfm.flt") << "HEADER01FILTERDATA-PFM";
  std::ofstream(std::string(kCfgDir) + "/kt-elog.cfg")
      << "elog.open.pf = 0\nelog.open.pfm = 1\nelog.open.hls = 1\nelog.open.l1 = 0\nelog.open.l2 = 0\n"
      << "elog.filter.hls = " << kCfgDir << "/hls.flt\n"
      << "elog.filter.pfm = " << kCfgDir << "/pfm.flt\n"
      << "elog.log.path = /data\nelog.log.name = elog\nelog.circle.size = 1\nelog.circle.files = 2\n"
      << "elog.output.pf.bin = 1\n";
}

// modem-sim's log channels back at their start: default answers and streams, an empty log.
struct Sim {
  Sim() { EXPECT_TRUE(msim_log::reset()); }
};

class ElogBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    write_setup();
    intents_from_ = read_file(kIntents).size();
  }
  void TearDown() override {
    for (pid_t p : elog_pids()) kill(p, SIGTERM);
    EXPECT_TRUE(wait_for([] { return elog_pids().empty(); }));
  }
  // Starts the service and waits until both channels are set up and streaming.
  pid_t start_capture() {
    const size_t before = starts();
    board_test::run({"setprop", "ctl.start", "kt-elog"});
    EXPECT_TRUE(wait_for([] { return sim_saw("hls 12227") && sim_saw("pfm 18"); }))
        << sim_log();
    EXPECT_TRUE(wait_for([&] { return starts() > before; }));
    std::vector<pid_t> pids = elog_pids();
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? -1 : pids[0];
  }
  size_t intents_from_ = 0;
};

TEST_F(ElogBoard, CaptureWritesChannelFilesAndStopsOnSigterm) {
  Sim sim;
  pid_t pid = start_capture();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_for([] { return sim_saw("hls filter") && sim_saw("pfm filter"); })) << sim_log();
  // hls: the header carries the modem's time stamp (big-endian), then the stream follows.
  std::string hls_head;
  EXPECT_TRUE(wait_for([&] {
    hls_head = find_file("/data/elog/HLS", "_head.bin");
    std::string h = read_file(hls_head);
    return h.size() >= 256 + 3 * 1026 && h.compare(43, 4, "\xA1\xB2\xC3\xD4") == 0;
  })) << hls_head;
  std::string h = read_file(hls_head);
  EXPECT_EQ(h.compare(0, 13, "KestrovaUeLog"), 0);
  EXPECT_EQ(h[18], 1);
  EXPECT_NE(h.find(std::string(1000, '\x42')), std::string::npos);
  EXPECT_EQ(read_file("/data/elog/HLS/log_up_data.dat").compare(0, 2, "\xF3\x64"), 0);
  // pfm: special blocks in files of their own, the rest in the channel's files.
  EXPECT_TRUE(wait_for([] {
    return read_file("/data/elog/PFM/ip_data.bin").find("IPDATA-0123456789") != std::string::npos &&
           read_file("/data/elog/PFM/binary_data.bin").find("BINDATA-abcdef") != std::string::npos;
  }));
  std::string pfm_head;
  EXPECT_TRUE(wait_for([&] {
    pfm_head = find_file("/data/elog/PFM", "_head.bin");
    std::string p = read_file(pfm_head);
    return p.find("PLAINBLOCK") != std::string::npos && p.find(std::string(2000, '\x77')) != std::string::npos;
  }));
  std::string p = read_file(pfm_head);
  EXPECT_EQ(p.find("IPDATA"), std::string::npos);
  EXPECT_EQ(p.compare(43, 4, "\x44\x33\x22\x11"), 0);

  // A second instance waits for the lock (its waits scaled down), gives up without a
  // broadcast and leaves the first one capturing.
  EXPECT_EQ(board_test::run({"env", "BOARD_TIME_SCALE=0.01", "/system/bin/kt-elog", "-c",
                             std::string(kCfgDir) + "/kt-elog.cfg"}),
            0);
  EXPECT_EQ(elog_pids(), std::vector<pid_t>{pid});

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_for([] { return elog_pids().empty(); }));
  EXPECT_TRUE(wait_for([] { return sim_saw("hls 12029") && sim_saw("pfm 12"); })) << sim_log();
  EXPECT_TRUE(wait_for([&] { return !statuses_since(intents_from_).empty(); }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{0});
  EXPECT_EQ(prop("kt.elog.result"), "0");
}

TEST_F(ElogBoard, PcLogStartOnTheSocketHandsTheChannelsOver) {
  Sim sim;
  pid_t pid = start_capture();
  ASSERT_GT(pid, 0);
  auto send_text = [](const std::string& text) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "/tmp/UNIX.elog.domain");
    bool ok = wait_for([&] { return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0; });
    if (ok) ok = write(s, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    char b;
    // The collector closes a connection once it has read the message.
    if (ok) ok = read(s, &b, 1) == 0;
    close(s);
    return ok;
  };
  struct stat st{};
  ASSERT_TRUE(wait_for([&] { return stat("/tmp/UNIX.elog.domain", &st) == 0; }));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // A client of another user that gets past the file mode is closed unread.
  ASSERT_EQ(chmod("/tmp/UNIX.elog.domain", 0666), 0);
  pid_t stranger = fork();
  if (stranger == 0) {
    if (setgid(2000) != 0 || setuid(2000) != 0) _exit(2);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "/tmp/UNIX.elog.domain");
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(3);
    send(c, "pc_log_start", 12, MSG_NOSIGNAL);
    char b;
    // Closed unanswered: end of file, or a reset when the text was left unread.
    _exit(read(c, &b, 1) <= 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(chmod("/tmp/UNIX.elog.domain", 0660), 0);
  EXPECT_EQ(elog_pids(), std::vector<pid_t>{pid});
  // A client that writes nothing is dropped after the read time-out.
  {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "/tmp/UNIX.elog.domain");
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    char b;
    EXPECT_EQ(read(s, &b, 1), 0);
    close(s);
  }
  ASSERT_TRUE(send_text("hello"));
  EXPECT_EQ(elog_pids(), std::vector<pid_t>{pid});
  ASSERT_TRUE(send_text("xx pc_log_start"));
  EXPECT_TRUE(wait_for([] { return elog_pids().empty(); }));
  EXPECT_TRUE(sim_saw("hls 12029") && sim_saw("pfm 12")) << sim_log();
  // The broadcast runs in the background: it may be recorded after the collector is gone.
  EXPECT_TRUE(wait_for([&] { return !statuses_since(intents_from_).empty(); }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{103});
  EXPECT_TRUE(board_test::wait_prop("init.svc.kt-elog", "stopped"));
}

TEST_F(ElogBoard, PlogStartNoticeHandsTheChannelsOver) {
  Sim sim;
  ASSERT_GT(start_capture(), 0);
  EXPECT_TRUE(wait_for([&] {
    tav_process_notify_send_event(TAV_NOTIFY_EVENT_PLOG_START, nullptr);
    return !statuses_since(intents_from_).empty();
  }));
  EXPECT_TRUE(wait_for([] { return elog_pids().empty(); }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{103});
  EXPECT_TRUE(sim_saw("hls 12029") && sim_saw("pfm 12")) << sim_log();
  EXPECT_TRUE(board_test::wait_prop("init.svc.kt-elog", "stopped"));
}

TEST_F(ElogBoard, TavdRestartStopsWithoutReleaseAndInitStartsItAgain) {
  Sim sim;
  pid_t pid = start_capture();
  ASSERT_GT(pid, 0);
  const size_t before = starts();
  std::string old_head;
  ASSERT_TRUE(wait_for([&] { return !(old_head = find_file("/data/elog/HLS", "_head.bin")).empty(); }));
  // The notice listener is up once the capture runs; send until the collector reacts.
  EXPECT_TRUE(wait_for([&] {
    tav_process_notify_send_event(TAV_NOTIFY_EVENT_TAVD_RESTART, nullptr);
    return !statuses_since(intents_from_).empty();
  }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{105});
  EXPECT_TRUE(wait_for([&] {
    std::vector<pid_t> now = elog_pids();
    return now.size() == 1 && now[0] != pid;
  }, 60000));
  // The new instance has finished its start before the test stops it.
  EXPECT_TRUE(wait_for([&] { return starts() > before; }));
  EXPECT_FALSE(sim_saw("hls 12029")) << sim_log();
  EXPECT_FALSE(sim_saw("pfm 12")) << sim_log();
  // The new run keeps the old one's folder as its first backup.
  ASSERT_FALSE(old_head.empty());
  const std::string name = old_head.substr(old_head.rfind('/'));
  EXPECT_TRUE(wait_for([&] { return access(("/data/elog-1/HLS" + name).c_str(), F_OK) == 0; }));
}

// Runs the collector directly with extra environment entries; its pid.
pid_t spawn_elog(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv = {const_cast<char*>("/system/bin/kt-elog")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Exit code of a child, -1 when it did not end before the deadline or was killed.
int wait_exit(pid_t pid, int deadline_ms = board_test::kDeadlineMs) {
  int status = 0;
  bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline_ms);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct EarlyExitCase {
  const char* what;
  std::vector<std::string> args;
  std::string cfg;  // lines added to the test configuration
  int status;
  int code;
};

TEST_F(ElogBoard, EarlyExitsReportTheirStatus) {
  const std::string cfg = std::string(kCfgDir) + "/kt-elog.cfg";
  const EarlyExitCase cases[] = {
      {"automatic start switched off", {"-p", "-c", cfg}, "elog.log.path = /data/untouched\n", 0, 0},
      {"no configuration file named", {"-l", "/data"}, "", 10, 0},
      {"a device that never opens", {"-c", cfg},
       "elog.log.path = /data/nodev\nkt.channel.tt.name = /dev/no-such-port\n", 101, 21},
  };
  for (const EarlyExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    write_cfg(c.cfg);
    size_t from = read_file(kIntents).size();
    EXPECT_EQ(wait_exit(spawn_elog({"BOARD_TIME_SCALE=0.01"}, c.args)), c.code);
    EXPECT_TRUE(wait_for([&] { return !statuses_since(from).empty(); }));
    EXPECT_EQ(statuses_since(from), std::vector<int>{c.status});
  }
  // The -p exit touched no file.
  EXPECT_NE(access("/data/untouched", F_OK), 0);
}

TEST_F(ElogBoard, SigintDuringThePowerOnWaitEndsAtOnce) {
  ASSERT_EQ(board_test::run({"setprop", "persist.sys.elog.auto.run", "1"}), 0);
  ASSERT_EQ(board_test::run({"setprop", "persist.sys.poweron.trace_log", "1"}), 0);
  size_t log_from = read_file("/dev/log/main").size();
  pid_t pid = spawn_elog({}, {"-p", "-c", std::string(kCfgDir) + "/kt-elog.cfg"});
  ASSERT_TRUE(wait_for([&] {
    return read_file("/dev/log/main").find("so will wait 120 seconds", log_from) != std::string::npos;
  }));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  // Well before the 120 s wait would end.
  EXPECT_EQ(wait_exit(pid, 60000), 0);
  EXPECT_NE(read_file("/dev/log/main").find("is waiting kt-poweron-log still. will exit directly.", log_from),
            std::string::npos);
  EXPECT_TRUE(statuses_since(intents_from_).empty());
  board_test::run({"setprop", "persist.sys.elog.auto.run", "0"});
  board_test::run({"setprop", "persist.sys.poweron.trace_log", "0"});
}

TEST_F(ElogBoard, AHangingStopIsEndedByTheExitTimer) {
  Sim sim;
  size_t log_from = read_file("/dev/log/main").size();
  pid_t pid = spawn_elog({"KT_ELOG_TEST_HANG_STOP=1"}, {"-c", std::string(kCfgDir) + "/kt-elog.cfg"});
  ASSERT_TRUE(wait_for([] { return sim_saw("hls 12227") && sim_saw("pfm 18"); })) << sim_log();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, 60000), 0);
  EXPECT_NE(read_file("/dev/log/main").find("exit timeout. time:5 seconds.", log_from), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return !statuses_since(intents_from_).empty(); }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{0});
}

// ---- Streams on log ports played by the test ---------------------------------------------

// A modem log device played by the test: a pseudo-terminal whose far end is linked at `dev`.
// The test writes the modem's stream into it; a thread collects what the collector sends.
class LogPort {
 public:
  explicit LogPort(const std::string& dev) : dev_(dev) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    const char* name = ptsname(master_);
    // The far end stays open here, so the collector's close and reopen keep the link usable.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    unlink(dev.c_str());
    EXPECT_EQ(symlink(name, dev.c_str()), 0);
    EXPECT_EQ(pipe2(wake_, O_CLOEXEC), 0);
    reader_ = std::thread([this] { collect(); });
  }
  ~LogPort() {
    EXPECT_EQ(write(wake_[1], "x", 1), 1);
    reader_.join();
    for (int fd : {master_, slave_, wake_[0], wake_[1]}) close(fd);
    unlink(dev_.c_str());
  }
  // Writes all of bytes; false when the collector took nothing for the whole deadline.
  bool send(const std::string& bytes, int deadline_ms = board_test::kDeadlineMs) {
    size_t off = 0;
    while (off < bytes.size()) {
      pollfd p{master_, POLLOUT, 0};
      if (poll(&p, 1, deadline_ms) <= 0) return false;
      ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  std::string received() {
    std::lock_guard<std::mutex> lock(lock_);
    return got_;
  }

 private:
  void collect() {
    for (;;) {
      pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      char b[4096];
      ssize_t n = read(master_, b, sizeof(b));
      if (n > 0) {
        std::lock_guard<std::mutex> lock(lock_);
        got_.append(b, static_cast<size_t>(n));
      }
    }
  }
  std::string dev_;
  int master_ = -1, slave_ = -1, wake_[2] = {-1, -1};
  std::thread reader_;
  std::mutex lock_;
  std::string got_;
};

using elog_frames::hls_msg;
using elog_frames::pf_block;
using elog_frames::pf_msg;

uint32_t be32_at(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 | static_cast<uint8_t>(s[at + 1]) << 16 |
         static_cast<uint8_t>(s[at + 2]) << 8 | static_cast<uint8_t>(s[at + 3]);
}

// hls requests with message id `id` among what the collector wrote.
int hls_requests(const std::string& up, uint32_t id) {
  int n = 0;
  for (size_t i = 0; i + 26 <= up.size(); ++i) {
    if (up[i] == '\xF3' && up[i + 1] == '\x64' && be32_at(up, i + 18) == id) ++n;
  }
  return n;
}

// pf requests of control type `ctl` among what the collector wrote.
int pf_requests(const std::string& up, uint8_t ctl) {
  int n = 0;
  for (size_t i = 0; i + 9 <= up.size(); ++i) {
    if (up[i] == '\xB9' && up[i + 1] == '\x01' && static_cast<uint8_t>(up[i + 5]) == ctl) ++n;
  }
  return n;
}

// Files of a folder by name.
std::map<std::string, std::string> folder_files(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out[e->d_name] = read_file(dir + "/" + e->d_name);
  }
  closedir(d);
  return out;
}

// Channel data a folder holds: the head file after its header, then the data files in order.
std::string stored_stream(const std::string& dir) {
  std::map<std::string, std::string> files = folder_files(dir);
  std::string out, last;
  for (const auto& [name, data] : files) {
    if (name.size() > 9 && name.compare(name.size() - 9, 9, "_head.bin") == 0) {
      out = data.size() > 256 ? data.substr(256) + out : out;
    }
  }
  for (const auto& [name, data] : files) {
    if (name.find(".bin") == std::string::npos || name.find("_head.bin") != std::string::npos) continue;
    if (name.find("_data.bin") != std::string::npos) continue;
    if (name.find("_last_") != std::string::npos) {
      last = data;
    } else {
      out += data;
    }
  }
  return out + last;
}

// Bytes of channel data a folder holds (its files but the up-data file, less the header).
size_t stored_size(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    if (name[0] == '.' || name == "log_up_data.dat" || stat((dir + "/" + name).c_str(), &st) != 0) continue;
    n += static_cast<size_t>(st.st_size);
    if (name.find("_head.bin") != std::string::npos) n -= std::min<size_t>(n, 256);
  }
  closedir(d);
  return n;
}

// The 256-byte header with the time text of `actual` (checked for its form).
std::string golden_header(uint8_t type, const std::string& ts, const std::string& actual) {
  std::string h = std::string("KestrovaUeLog") + '\0' + std::string("\x01\0\0\0", 4) + static_cast<char>(type);
  std::string when = actual.size() >= 43 ? actual.substr(19, 24) : std::string(24, '?');
  EXPECT_EQ(when.size(), 24u);
  for (size_t i = 0; i < 23 && i < when.size(); ++i) {
    const char form = "dddd-dd-dd,dd:dd:dd.000"[i];
    if (form == 'd') {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(when[i]))) << when;
    } else {
      EXPECT_EQ(when[i], form) << when;
    }
  }
  h += when + ts + "sw version info" + std::string(190, '\0') + "\xFF\xEE\xDD\xCC";
  return h;
}

// Pseudo-random bytes of a fixed seed.
struct Bytes {
  uint32_t state;
  uint32_t next() { return state = state * 1103515245u + 12345u; }
  std::string take(size_t n, bool no_sync = false) {
    std::string s(n, '\0');
    for (char& c : s) {
      c = static_cast<char>(next() >> 16);
      if (no_sync && (c == '\xB9' || c == '\xF3')) c = 0;
    }
    return s;
  }
};

// What the collector is expected to keep of a pfm stream.
struct PfmStream {
  std::string all, plain, ip, binary;
  void add(const std::string& piece, int where) {  // 0 plain, 1 ip, 2 binary
    all += piece;
    (where == 0 ? plain : where == 1 ? ip : binary) += piece;
  }
};

TEST_F(ElogBoard, StreamedCaptureKeepsEveryByteInItsFile) {
  write_cfg("elog.log.path = /data/cap\nelog.circle.size = 2\nelog.circle.files = 3\n"
            "elog.output.pf.bin = 1\nkt.channel.tt.name = /dev/test-hls\nkt.channel.trace.name = /dev/test-pfm\n");
  mkdir("/data/cap", 0755);
  LogPort hls("/dev/test-hls"), pfm("/dev/test-pfm");
  board_test::run({"setprop", "ctl.start", "kt-elog"});
  ASSERT_TRUE(wait_for([&] { return hls_requests(hls.received(), 12026) == 1; }));
  std::vector<pid_t> pids = elog_pids();
  ASSERT_EQ(pids.size(), 1u);

  // The streams start with the access confirmations, which carry the modem's time stamps.
  std::string hls_all = hls_msg(12027, std::string("\x00\x02\x00\x00", 4), 0xA1B2C3D4);
  size_t hls_at = hls_all.size();
  ASSERT_TRUE(hls.send(hls_all));
  ASSERT_TRUE(wait_for([&] { return pf_requests(pfm.received(), 10) == 1; }));
  PfmStream p;
  p.add(pf_msg(26, 0, std::string("\x44\x33\x22\x11", 4) + std::string(9, '\0')), 0);
  size_t pfm_at = p.all.size();
  ASSERT_TRUE(pfm.send(p.all));
  Bytes r{7};
  while (hls_all.size() < 11000000) {
    if (r.next() % 8 == 0) hls_all += r.take(1 + r.next() % 40, true);  // bytes between frames
    hls_all += hls_msg(5000, r.take(200 + r.next() % 3800));
  }
  while (p.all.size() < 9000000) {
    switch (r.next() % 10) {
      case 0: p.add(pf_block(437, 0, r.take(r.next() % 2000)), 1); break;
      case 1: p.add(pf_block(5 + r.next() % 100, 0, r.take(r.next() % 2000)), 2); break;
      case 2: p.add(pf_block(437, 1, r.take(r.next() % 6000)), 0); break;
      case 3: p.add(r.take(1 + r.next() % 60, true), 0); break;
      default: p.add(pf_msg(0, static_cast<uint8_t>(r.next() % 16), r.take(r.next() % 8000)), 0); break;
    }
  }
  // Sent in pieces, each once the collector has stored nearly all before it: its ring
  // for the protocol-frame output is never overrun.
  auto stored = [] { return stored_size("/data/cap/elog/HLS") + stored_size("/data/cap/elog/PFM"); };
  const size_t kPiece = 65536;
  while (hls_at < hls_all.size() || pfm_at < p.all.size()) {
    ASSERT_TRUE(wait_for([&] { return stored() + 2 * kPiece >= hls_at + pfm_at; }, 60000)) << hls_at << " " << pfm_at;
    if (hls_at < hls_all.size()) {
      ASSERT_TRUE(hls.send(hls_all.substr(hls_at, kPiece)));
    }
    if (pfm_at < p.all.size()) {
      ASSERT_TRUE(pfm.send(p.all.substr(pfm_at, kPiece)));
    }
    hls_at = std::min(hls_all.size(), hls_at + kPiece);
    pfm_at = std::min(p.all.size(), pfm_at + kPiece);
  }
  ASSERT_TRUE(wait_for([&] { return stored() == hls_all.size() + p.all.size(); }, 60000))
      << stored_size("/data/cap/elog/HLS") << " of " << hls_all.size() << ", " << stored_size("/data/cap/elog/PFM")
      << " of " << p.all.size() << "\n" << [] {
           std::string log = read_file("/dev/log/main"), out;
           for (const char* w : {"not enough", "buff FULL", "loss data", "failure", "error"}) {
             for (size_t at = log.find(w); at != std::string::npos; at = log.find(w, at + 1)) {
               size_t b = log.rfind('\n', at), e = log.find('\n', at);
               out += log.substr(b + 1, e - b);
             }
           }
           return out;
         }();
  ASSERT_EQ(kill(pids[0], SIGTERM), 0);
  ASSERT_TRUE(wait_for([] { return elog_pids().empty(); }));

  // hls: the head file is the header and the first 5 MiB; with the data files it is the stream.
  std::string hls_head = find_file("/data/cap/elog/HLS", "_head.bin");
  std::string head = read_file(hls_head);
  ASSERT_EQ(head.size(), 256u + 5242880u);
  EXPECT_EQ(head.substr(0, 256), golden_header(1, "\xA1\xB2\xC3\xD4", head));
  EXPECT_TRUE(stored_stream("/data/cap/elog/HLS") == hls_all);
  // pfm: module-437 blocks, other special blocks, the rest in order in the channel files.
  std::string pfm_head = read_file(find_file("/data/cap/elog/PFM", "_head.bin"));
  ASSERT_EQ(pfm_head.size(), 256u + 5242880u);
  EXPECT_EQ(pfm_head.substr(0, 256), golden_header(4, "\x44\x33\x22\x11", pfm_head));
  EXPECT_TRUE(stored_stream("/data/cap/elog/PFM") == p.plain);
  EXPECT_TRUE(read_file("/data/cap/elog/PFM/ip_data.bin") == p.ip);
  EXPECT_TRUE(read_file("/data/cap/elog/PFM/binary_data.bin") == p.binary);
  // What the collector wrote to each port is in its up-data file, but for the filter.
  struct Up {
    LogPort* port;
    const char* file;
    const char* filter;
  } ups[] = {{&hls, "/data/cap/elog/HLS/log_up_data.dat", "FILTERDATA-HLS"},
             {&pfm, "/data/cap/elog/PFM/log_up_data.dat", "FILTERDATA-PFM"}};
  for (const Up& u : ups) {
    std::string got = u.port->received();
    size_t at = got.find(u.filter);
    if (at != std::string::npos) got.erase(at, strlen(u.filter));
    EXPECT_TRUE(read_file(u.file) == got) << u.file;
  }
  EXPECT_EQ(hls_requests(hls.received(), 12029), 1);
  EXPECT_EQ(pf_requests(pfm.received(), 12), 1);
  EXPECT_TRUE(wait_for([&] { return !statuses_since(intents_from_).empty(); }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{0});
  std::string intents = read_file(kIntents).substr(intents_from_);
  size_t scans = 0;
  for (size_t at = intents.find("MEDIA_SCANNER_SCAN_FILE"); at != std::string::npos;
       at = intents.find("MEDIA_SCANNER_SCAN_FILE", at + 1)) {
    ++scans;
  }
  EXPECT_EQ(scans, 1u);
  EXPECT_EQ(prop("kt.elog.result"), "0");
}

TEST_F(ElogBoard, RefusedAccessCodesAreRetriedWhileTheStreamGoesOn) {
  write_cfg("elog.open.pfm = 0\nelog.log.path = /data/retry\nkt.channel.tt.name = /dev/test-hls\n");
  mkdir("/data/retry", 0755);
  LogPort hls("/dev/test-hls");
  size_t log_from = read_file("/dev/log/main").size();
  board_test::run({"setprop", "ctl.start", "kt-elog"});
  ASSERT_TRUE(wait_for([&] { return hls_requests(hls.received(), 12026) == 1; }));
  const std::string refused = hls_msg(12027, std::string("\x00\x02\x00\x02", 4));
  const std::string accepted = hls_msg(12027, std::string("\x00\x02\x00\x00", 4), 0x01020304);
  const std::string data = hls_msg(5000, std::string(3000, 'd'));
  // Two refusals: each gives a new access request (with the next code); data goes on.
  for (int n = 2; n <= 3; ++n) {
    ASSERT_TRUE(hls.send(refused + data));
    EXPECT_TRUE(wait_for([&] { return hls_requests(hls.received(), 12026) == n; })) << n;
    EXPECT_TRUE(wait_for([&] { return stored_size("/data/retry/elog/HLS") >= (n - 1) * (refused + data).size(); }));
  }
  // The last request's confirmation is seen by the request that waits for it.
  ASSERT_TRUE(hls.send(accepted));
  EXPECT_TRUE(wait_for([] {
    std::string h = read_file(find_file("/data/retry/elog/HLS", "_head.bin"));
    return h.size() >= 47 && h.compare(43, 4, "\x01\x02\x03\x04") == 0;
  }));
  // Each of the three access requests ends with its sleep-mode request.
  EXPECT_TRUE(wait_for([&] { return hls_requests(hls.received(), 12227) == 3; }));
  std::string log = read_file("/dev/log/main").substr(log_from);
  size_t missed = 0;
  for (size_t at = log.find("do not receive hls access-cnf"); at != std::string::npos;
       at = log.find("do not receive hls access-cnf", at + 1)) {
    ++missed;
  }
  // The first two requests were refused, so they waited in vain; the third saw its
  // confirmation, which only works when the retry does not wait on the hls downlink worker.
  EXPECT_EQ(missed, 2u);
  std::vector<pid_t> pids = elog_pids();
  ASSERT_EQ(pids.size(), 1u);
  kill(pids[0], SIGTERM);
  EXPECT_TRUE(wait_for([] { return elog_pids().empty(); }));
}

TEST_F(ElogBoard, SmallFileSystemStopsWithNinety) {
  mkdir("/data/small", 0755);
  ASSERT_EQ(board_test::run({"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", "/data/small"}), 0);
  write_cfg("elog.open.hls = 0\nelog.log.path = /data/small\nelog.min.free.space = 5\n"
            "elog.output.pf.bin = 0\nkt.channel.trace.name = /dev/test-pfm\n");
  {
    LogPort pfm("/dev/test-pfm");
    board_test::run({"setprop", "ctl.start", "kt-elog"});
    ASSERT_TRUE(wait_for([&] { return pf_requests(pfm.received(), 10) == 1; }));
    Bytes r{11};
    // Plain data until the collector stops by itself (and so stops reading).
    while (!elog_pids().empty() && pfm.send(r.take(65536, true), 2000)) {
    }
    EXPECT_TRUE(wait_for([] { return elog_pids().empty(); }));
  }
  EXPECT_TRUE(wait_for([&] { return !statuses_since(intents_from_).empty(); }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{90});
  // Space runs short once about 3 MiB are stored; the check follows within 1 024 000 bytes.
  size_t kept = stored_stream("/data/small/elog/PFM").size();
  EXPECT_GE(kept, 3u * 1048576u - 65536u);
  EXPECT_LE(kept, 3u * 1048576u + 1024000u + 20480u);
  board_test::run({"umount", "/data/small"});
}

}  // namespace
