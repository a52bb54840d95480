// Command line of tavd: option rules, and the usage text of the real program.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tav/tav_cfg.h"
#include "tavd/notify.h"
#include "tavd/startup.h"

namespace {

// Compared whole with the program's output, so a change of even one space in the usage text must
// be made here too.
const char kUsageBody[] =
    " [OPTION]\n"
    "  -m <normal, fxt, qmz, mini, lite> Set normal, fxt, qmz, mini or lite mode,default is "
    "normal.\n"
    "  -d Set device used by AP to transfer data from or or Modem\n"
    "  -h                     Display this help and exit.\n\n";

// args must outlive *out (out->device points into them).
int parse(std::vector<std::string>& args, tavd_cmdline_t* out) {
  std::vector<char*> argv;
  // Static, so that argv[0] stays valid after the return, like the pointers into args.
  static std::string program = "tavd";
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The closing null pointer is not counted: {"-m", "fxt"} gives four entries and a count of 3.
  return tavd_parse_cmdline(static_cast<int>(argv.size() - 1), argv.data(), out);
}

// Runs the real program with args; returns its exit status and standard output.
int run_program(const std::vector<std::string>& args, std::string* out) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Once standard output is the pipe, both original descriptors are closed, so the new program
    // holds the write end only as descriptor 1.
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TAVD_PROGRAM));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TAVD_PROGRAM, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 fails the callers' check for 0.
    _exit(127);
  }
  // The read loop ends only when every write end is closed, so the parent must give up its own
  // copy first.
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  // Waits only after the pipe is drained; a child blocked on a full pipe would otherwise never
  // exit.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(TavdCmdline, ModeWordsAndCuts) {
  struct Case {
    std::vector<std::string> args;
    uint32_t mode;
  } cases[] = {
      {{}, KT_TAV_MODE_NORMAL},
      {{"-m", "fxt"}, KT_TAV_MODE_FXT},
      {{"-m", "lite"}, KT_TAV_MODE_LITE},
      {{"-m", "qmz"}, KT_TAV_MODE_QMZ},
      {{"-m", "mini"}, KT_TAV_MODE_MINI},
      {{"-m", "nothing-here"}, KT_TAV_MODE_NORMAL},
      {{"-m", "superlite"}, KT_TAV_MODE_LITE},          // by substring
      {{"-m", "lite-fxt"}, KT_TAV_MODE_FXT},            // "fxt" is tested before "lite"
      {{"-m", "minimal-normal"}, KT_TAV_MODE_NORMAL},   // "normal" first of all
      {{"-m", "fxt", "-m", "bogus"}, KT_TAV_MODE_FXT},  // no match keeps the mode
  };
  for (auto& c : cases) {
    // Left uninitialised, so the row without arguments also shows that the parser sets the default
    // mode itself.
    tavd_cmdline_t cmd;
    ASSERT_EQ(parse(c.args, &cmd), 0);
    EXPECT_EQ(cmd.mode, c.mode) << (c.args.empty() ? "" : c.args.back());
  }

  tavd_cmdline_t cmd;
  // Both paths are longer than the 80 characters kept, 100 and 90, so each must come back cut.
  std::string long_path(100, 'p');
  std::vector<std::string> paths = {"-p", long_path, "-u", std::string(90, 'u')};
  ASSERT_EQ(parse(paths, &cmd), 0);
  EXPECT_EQ(std::string(cmd.cfg_path), long_path.substr(0, 80));
  EXPECT_EQ(std::string(cmd.user_lib_path), std::string(80, 'u'));

  // A named vector, since cmd.device still points into its string when it is compared below.
  std::vector<std::string> client = {"-c", "258", "-d", "/dev/ttyX"};
  ASSERT_EQ(parse(client, &cmd), 0);
  EXPECT_EQ(cmd.socket_mode, static_cast<uint32_t>(TAVD_SOCKET_CLIENT));
  EXPECT_EQ(cmd.client_num, 2);  // modulo 256
  EXPECT_STREQ(cmd.device, "/dev/ttyX");
  std::vector<std::string> server = {"-s"};
  ASSERT_EQ(parse(server, &cmd), 0);
  EXPECT_EQ(cmd.socket_mode, static_cast<uint32_t>(TAVD_SOCKET_SERVER));

  // Result 1 covers the help option, an unknown option and an option lacking its value.
  for (auto args : std::vector<std::vector<std::string>>{{"-h", "x"}, {"-h"}, {"-x"}, {"-m"}}) {
    EXPECT_EQ(parse(args, &cmd), 1) << args[0];
  }
}

TEST(TavdCmdline, UsageTextOfTheProgram) {
  // run_program passes TAVD_PROGRAM as argv[0] too, and the usage line is expected to repeat it.
  const std::string expected = std::string("\nUsage: ") + TAVD_PROGRAM + kUsageBody;
  // Wrong options also exit with 0. In the last row a valid mode comes first, yet the missing
  // value of -c still leads to the usage text.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-h", "1"}, {"-q"}, {"-p"}, {"-m", "lite", "-c"}}) {
    std::string out;
    EXPECT_EQ(run_program(args, &out), 0) << args[0];
    EXPECT_EQ(out, expected) << args[0];
  }
}

TEST(TavdSignals, OnlySigusr2FromItselfEnds) {
  // Both the signal number and the match of the two process ids count: 101 against 100 is refused,
  // and so is SIGPIPE with equal ids.
  EXPECT_EQ(tavd_signal_is_exit(SIGUSR2, 100, 100), 1);
  EXPECT_EQ(tavd_signal_is_exit(SIGUSR2, 101, 100), 0);
  EXPECT_EQ(tavd_signal_is_exit(SIGPIPE, 100, 100), 0);

  // A child runs the main thread's signal loop; SIGPIPE and a SIGUSR2 from its parent leave
  // it running, a SIGUSR2 it sends itself (from another thread) ends it with status 0.
  int to_child[2], from_child[2], log_pipe[2];
  // One pipe carries the go-ahead byte to the child, one its standard output and one its standard
  // error, where the log lines are awaited.
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  ASSERT_EQ(pipe(log_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(from_child[1], 1);
    dup2(log_pipe[1], 2);
    setenv("BOARD_LOG_STDERR", "1", 1);
    // Runs before the thread is created, because a thread inherits its creator's signal mask, and
    // before "ready", because the parent sends signals as soon as it reads that.
    tavd_block_signals();
    // The thread sleeps in read until the parent writes a byte, then signals its own process, so
    // the sender's id equals the receiver's.
    std::thread([fd = to_child[0]] {
      char c;
      if (read(fd, &c, 1) == 1) kill(getpid(), SIGUSR2);
    }).detach();
    fputs("ready\n", stdout);
    // A pipe makes stdout fully buffered; without the flush the parent would wait for "ready"
    // while the child waits for signals.
    fflush(stdout);
    tavd_signal_loop();
    // Tells a loop that returns apart from one that ends the process with status 0.
    _exit(3);
  }
  // With the parent's write ends closed, reads on these pipes report end of data once the child is
  // gone, instead of hanging.
  close(from_child[1]);
  close(log_pipe[1]);
  char buf[256];
  ASSERT_EQ(read(from_child[0], buf, 6), 6);
  // One signal at a time, each taken (logged) before the next is sent.
  std::string log;
  for (int signo : {SIGPIPE, SIGUSR2}) {
    EXPECT_EQ(kill(pid, signo), 0);
    const std::string line = "tavd receive signal " + std::to_string(signo);
    // A read may bring part of a line or several lines, so the log is gathered until the line is
    // found. If the child dies, read returns 0 and the assertion stops the test.
    while (log.find(line) == std::string::npos) {
      ssize_t got = read(log_pipe[0], buf, sizeof(buf));
      ASSERT_GT(got, 0) << log;
      log.append(buf, static_cast<size_t>(got));
    }
  }
  // With WNOHANG, 0 means the child exists and has not ended, so both signals left it running.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  std::string out;
  ssize_t n;
  while ((n = read(from_child[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The six bytes of "ready\n" were read earlier, so only the exit line remains.
  EXPECT_EQ(out, "tavd exit\n");
  close(from_child[0]);
  close(log_pipe[0]);
  close(to_child[0]);
  close(to_child[1]);
}

TEST(TavdNotice, BuildAndRead) {
  uint8_t msg[TAV_NOTIFY_MSG_MAX];
  int32_t len = tav_process_notify_build(msg, sizeof(msg), TAV_NOTIFY_EVENT_TAVD_RESTART, 4321);
  // 43 is a 16-byte header plus 27 bytes of text: 15 for "PROCESS_NOTIFY:" and 12 for
  // "TAVD_RESTART", without a closing zero.
  ASSERT_EQ(len, 43);
  tav_notify_view_st view{};
  ASSERT_EQ(tav_process_notify_parse(msg, static_cast<size_t>(len), &view), 0);
  EXPECT_EQ(view.header.length, 43u);
  EXPECT_EQ(view.header.type, 0);
  EXPECT_EQ(view.header.flags, 0);
  EXPECT_EQ(view.header.seq, 0u);
  EXPECT_EQ(view.header.port_id, 4321u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.payload), view.payload_length),
            "PROCESS_NOTIFY:TAVD_RESTART");
  EXPECT_EQ(memchr(view.payload, 0, view.payload_length), nullptr);
  EXPECT_EQ(tav_process_notify_has_event(&view, "PROCESS_NOTIFY"), 1);
  EXPECT_EQ(tav_process_notify_has_event(&view, "TAVD_RESTART"), 1);
  EXPECT_EQ(tav_process_notify_has_event(&view, "PLOG_START"), 0);

  // Bad datagrams: too short, a length field beyond the data or below the header.
  EXPECT_EQ(tav_process_notify_parse(msg, 15, &view), -1);
  // One byte less than the 43 in the length field.
  EXPECT_EQ(tav_process_notify_parse(msg, 42, &view), -1);
  // The length field says 8, less than the 16-byte header, although 16 bytes are present.
  uint8_t small[16] = {8, 0, 0, 0};
  EXPECT_EQ(tav_process_notify_parse(small, sizeof(small), &view), -1);
  // A buffer one byte too small must be refused, not filled with a cut message.
  EXPECT_EQ(tav_process_notify_build(msg, 42, TAV_NOTIFY_EVENT_TAVD_RESTART, 1), -1);
  EXPECT_EQ(tav_process_notify_build(msg, sizeof(msg), std::string(600, 'w').c_str(), 1), -1);
}
