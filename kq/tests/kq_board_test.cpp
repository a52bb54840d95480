// kt-qsv-kq started by init in a board: the KQ+ command pseudo-terminal end to end, the log
// services, service control, save/delete log, the shell service and the stop by kill-kq.
#include <cutils/properties.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <memory>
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
  EXPECT_TRUE(wait_for([] { return logcat_pids().size() == 3; }));
  EXPECT_TRUE(wait_for([] { return exists("/data/local/log/kmsg.log"); }));
  EXPECT_TRUE(exists("/data/local/log/ipdata.pcap0"));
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
      {"KQ+DATA_PACKETS_LOG=1\r", kOk},
      {"KQ+DATA_PACKETS_LOG=0\r", kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, port.ask(c.line)) << c.line;
  EXPECT_EQ("sys-ok\n", read_file("/data/kq-sys"));
  EXPECT_EQ("a\rb", read_file("/data/kq-cr"));
  for (const char* never : {"/data/kq-lower", "/data/kq-nocr", "/data/kq-inj"})
    EXPECT_FALSE(exists(never)) << never;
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
  EXPECT_EQ(kOk, port.ask("KQ+KERNEL_LOG=1\r"));
  EXPECT_EQ(kOk, port.ask("KQ+KERNEL_LOG=1\r"));
  EXPECT_EQ("\r\nKERNEL_LOG: 1\r\n\r\nOK\r\n", port.ask("KQ+KERNEL_LOG?\r"));
  EXPECT_EQ(std::string("\1 \1 \0", 5), read_file("/data/kt-qsv-kq.set"));
  EXPECT_EQ(kOk, port.ask("KQ+KERNEL_LOG=0\r"));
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
  EXPECT_EQ(kOk, port.ask("KQ+START_SERVICE=\"kq-sleeper\"\r"));  // already running
  EXPECT_EQ(kOk, port.ask("KQ+STOP_SERVICE=\"kq-sleeper\"\r"));
  EXPECT_TRUE(pids_of({"/data/kq-sleeper"}).empty());
  EXPECT_EQ(kOk, port.ask("KQ+STOP_SERVICE=\"kq-sleeper\"\r"));  // not running
  EXPECT_EQ(kErr, port.ask("KQ+START_SERVICE=\"kq-none\"\r"));   // never comes up

  EXPECT_EQ(kOk, port.ask("KQ+AUTO_START_SERVICE=\"kq-sleeper\",1\r"));
  EXPECT_EQ("\r\nAUTO_START_SERVICE: 1\r\n\r\nOK\r\n",
            port.ask("KQ+AUTO_START_SERVICE=\"kq-sleeper\",2\r"));
  std::string list = read_file("/data/kt-qsv-kq/auto-start.lst");
  ASSERT_EQ(400u, list.size());
  EXPECT_EQ(std::string("kq-sleeper\0", 11), list.substr(0, 11));
  EXPECT_EQ(kErr, port.ask("KQ+AUTO_START_SERVICE=\"kq-sleeper\",7\r"));
}

// The shell service hands out a shell on a fresh pseudo-terminal: "shell:" with a command line
// runs it, "shell:" alone an interactive shell, any other request only a name.
TEST(KqBoard, ShellService) {
  wait_service_up();
  Port listener("/dev/ttykq1");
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

  name = connect("other:");
  listener.put("ok");
  // No shell: the connection is closed, so its device goes away.
  EXPECT_TRUE(wait_for([&] { return !exists(name); })) << name;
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
  ASSERT_TRUE(wait_for([] { return capture_pids().size() == 1; }));
  pid_t old_capture = capture_pids()[0];
  board_test::write_file("/data/local/log/tavd.log", "keep");
  board_test::write_file("/data/local/log/logcat.log.4", "old");
  board_test::write_file("/data/local/log/kt-poweron-log.log.1", "old");
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
  EXPECT_EQ("keep", read_file("/data/local/log/tavd.log"));
  EXPECT_TRUE(exists("/data/local/log/kq.log"));
  EXPECT_FALSE(exists("/data/local/log/logcat.log.4"));
  EXPECT_FALSE(exists("/data/local/log/kt-poweron-log.log.1"));
  EXPECT_TRUE(wait_for([&] {
    auto p = capture_pids();
    return p.size() == 1 && p[0] != old_capture;
  }));
  EXPECT_TRUE(wait_for([] { return exists("/data/local/log/kmsg.log"); }));
  // The logcat processes from before keep running beside the new ones.
  EXPECT_TRUE(wait_for([] { return logcat_pids().size() == 6; }));
}

// The table with every count and size 0 starts no logger and lowers the console levels; a
// table with fewer than six triples is refused.
TEST(KqBoard, LogTableVariants) {
  wait_service_up();
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  ASSERT_EQ(0, property_set("persist.sys.install.kt.log",
                            "/data/local/log,I1,0,0,I2,0,0,I3,0,0,I4,0,0,I5,0,0,I6,0,0"));
  ASSERT_TRUE(board_test::wait_prop("persist.sys.install.kt.log",
                                    "/data/local/log,I1,0,0,I2,0,0,I3,0,0,I4,0,0,I5,0,0,I6,0,0"));
  EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
  EXPECT_TRUE(wait_for([] { return capture_pids().empty(); }));
  EXPECT_EQ("3 3 1 3\n", read_file("/proc/sys/kernel/printk"));
  EXPECT_FALSE(exists("/data/local/log/kmsg.log"));

  ASSERT_EQ(0, property_set("persist.sys.install.kt.log", "/data/local/log,I1,3,5120,I2,5,8192"));
  ASSERT_TRUE(board_test::wait_prop("persist.sys.install.kt.log", "/data/local/log,I1,3,5120,I2,5,8192"));
  EXPECT_EQ(kErr, port.ask("KQ+DELETE_LOG\r"));
  EXPECT_TRUE(capture_pids().empty());

  // Back to the default table for the tests after this one.
  ASSERT_EQ(0, property_set("persist.sys.install.kt.log",
                            "/data/local/log,I1,3,5120,I2,5,8192,I3,5,20480,I4,5,5120,I5,5,5120,I6,5,5120"));
  ASSERT_TRUE(board_test::wait_prop("persist.sys.install.kt.log",
                                    "/data/local/log,I1,3,5120,I2,5,8192,I3,5,20480,I4,5,5120,I5,5,5120,I6,5,5120"));
  EXPECT_EQ(kOk, port.ask("KQ+DELETE_LOG\r"));
  EXPECT_TRUE(wait_for([] { return capture_pids().size() == 1; }));
}

// Save log copies the log folder and snapshots into a time-stamped folder.
TEST(KqBoard, SaveLog) {
  wait_service_up();
  const Port& port = cmd_port();
  ASSERT_TRUE(port.ok());
  std::string reply = port.ask("KQ+KQVE_LOG\r");
  std::string found;
  board_test::run({"sh", "-c", "ls -d /storage/real_sd/logs/*_*"}, &found);
  if (reply == kOk) {
    ASSERT_FALSE(found.empty());
    std::string dir = found.substr(0, found.find('\n'));
    EXPECT_TRUE(exists(dir + "/log/kq.log")) << dir;
    EXPECT_TRUE(exists(dir + "/getprop.log")) << dir;
  } else {
    // No folder could be made: nothing is copied.
    EXPECT_EQ(kErr, reply);
    EXPECT_TRUE(found.empty());
  }
}

// kill-kq stops the loggers and has init stop the service; a restart runs the auto-start list;
// "host:kill" on the shell service ends the process.
TEST(KqBoard, StopAndRestart) {
  wait_service_up();
  g_cmd.reset();
  ASSERT_EQ(0, board_test::run({"/system/bin/kill-kq"}));
  EXPECT_TRUE(board_test::wait_prop("init.svc.kt-qsv-kq", "stopped"));
  EXPECT_TRUE(wait_for([] { return capture_pids().empty(); }));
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

  // A panic log left by the kernel is moved into the log folder at the next start, the one
  // from before kept as copy 1.
  mkdir("/data/dontpanic", 0775);
  board_test::write_file("/data/dontpanic/apanic_console", "panic-text\n");
  board_test::write_file("/data/local/log/apanic_console", "older\n");

  ASSERT_EQ(0, property_set("ctl.start", "kt-qsv-kq"));
  wait_service_up();
  EXPECT_TRUE(wait_for([] { return !exists("/data/dontpanic/apanic_console"); }));
  EXPECT_EQ(0u, read_file("/data/local/log/apanic_console").find("panic-text\n"));
  EXPECT_GT(read_file("/data/local/log/apanic_console").size(), std::string("panic-text\n").size());
  EXPECT_EQ("older\n", read_file("/data/local/log/apanic_console.1"));
  EXPECT_TRUE(wait_for([] { return !pids_of({"/data/kq-sleeper"}).empty(); }));
  std::string before = read_file("/tmp/kt-qsv-kq.pid");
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
  // The ended run's trace is the first copy now.
  EXPECT_NE(std::string::npos, read_file("/data/local/log/kq.log.1").find("host:kill exit"));
}

}  // namespace
