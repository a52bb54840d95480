/*
 * Runs the pub_util helpers against real kernel objects, such as pipes, a pseudo-terminal, spawned
 * processes and scratch files, and checks status codes, out values and side effects. In the stop
 * tests a worker sets up its signal handling, raises a started flag and blocks, while the test
 * stops it through its thread id and then looks at the state it left. That state belongs to the
 * test, so the thread has to be joined before it goes away. The pid file tests run a process under
 * a chosen name, then kill and reap it to make its pid stale.
 */
#include "support/pub_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "board/board_rt.h"
#include "test_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// ---- Worker stop ---------------------------------------------------------------------------

struct ReadWorker {
  // Read end of a pipe. The write end has to stay open while the worker runs: at end of file read
  // returns 0, which neither ends the loop nor blocks.
  int fd = -1;
  bool obey = true;  // false: a worker that ignores the stop and EINTR
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  // Counts the reads that ended with EINTR, which shows that a signal reached the worker even when
  // it carries on.
  std::atomic<int> interrupted{0};
};

void* read_worker(void* arg) {
  auto* w = static_cast<ReadWorker*>(arg);
  // Comes before started is raised, so a test that waits for the flag sends its stop only after
  // this setup.
  pub_util_init_thread_signal();
  w->started = true;
  char c;
  for (;;) {
    // Checked before each read, so an interrupted read leads back here and an obedient worker
    // leaves without needing a byte.
    if (w->obey && pub_util_thread_stop_requested()) break;
    ssize_t n = read(w->fd, &c, 1);
    if (n < 0 && errno == EINTR) ++w->interrupted;
    if (n > 0 && !w->obey) break;
  }
  w->returned = true;  // the worker's own clean-up ran: it returned, it was not cut off
  return nullptr;
}

TEST(PubKillThread, StopsAWorkerBlockedInRead) {
  // Repeated, so a signal landing just before the read starts is covered too.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    auto w = std::make_unique<ReadWorker>();
    w->fd = p[0];
    pthread_t tid = 0;
    ASSERT_EQ(0, board::create_thread(&tid, read_worker, w.get()));
    // Even rounds stop a worker that is known to be running; odd rounds stop it straight after
    // creation, perhaps before it has run at all.
    if (round % 2 == 0) {
      while (!w->started) std::this_thread::yield();
    }
    ASSERT_EQ(0, pub_util_kill_thread(&tid));
    // A successful stop zeroes the caller's id, which makes a second call harmless; a timeout
    // leaves the id as it was.
    EXPECT_EQ(static_cast<pthread_t>(0), tid);
    EXPECT_TRUE(w->returned);  // joined: freeing w now is safe
    close(p[0]);
    close(p[1]);
  }
}

TEST(PubKillThread, IdZeroOrEndedThreadSendsNothing) {
  pthread_t none = 0;
  EXPECT_EQ(0, pub_util_kill_thread(&none));
  EXPECT_EQ(EINVAL, pub_util_kill_thread(nullptr));

  pthread_t tid = 0;
  ASSERT_EQ(0, board::create_thread(&tid, [](void*) -> void* { return nullptr; }, nullptr));
  EXPECT_EQ(0, pub_util_kill_thread(&tid));  // ended on its own (or about to)
  EXPECT_EQ(static_cast<pthread_t>(0), tid);
  // The id is zero by now, so this repeats the first case with an id that once named a thread.
  EXPECT_EQ(0, pub_util_kill_thread(&tid));
}

TEST(PubKillThread, WorkerThatDoesNotEndIsReportedAndKept) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  ReadWorker w;
  w.fd = p[0];
  w.obey = false;
  pthread_t tid = 0;
  ASSERT_EQ(0, board::create_thread(&tid, read_worker, &w));
  while (!w.started) std::this_thread::yield();
  // Copied first, because the call may change tid and the test has to compare against the old
  // value.
  pthread_t kept = tid;
  EXPECT_EQ(ETIMEDOUT, pub_util_kill_thread(&tid));
  EXPECT_TRUE(pthread_equal(kept, tid));
  // With obey false only a received byte ends the loop, and none has been written yet.
  EXPECT_FALSE(w.returned);
  EXPECT_GT(w.interrupted.load(), 0);  // its read was interrupted, it chose to go on

  // One byte makes read return 1, the way out for a worker that ignores the stop.
  ASSERT_EQ(1, write(p[1], "x", 1));
  // The kept id is still joinable. The join has to come before the end of the test, since w lives
  // on this stack frame.
  ASSERT_TRUE(board::join_bounded(tid, 30000));
  EXPECT_TRUE(w.returned);
  close(p[0]);
  close(p[1]);
}

TEST(PubKillThread, StopsAWorkerWaitingBetweenDeviceOpenRetries) {
  struct Ctx {
    std::atomic<bool> started{false};
    std::atomic<int32_t> rc{1};
  } ctx;
  pthread_t tid = 0;
  ASSERT_EQ(0, board::create_thread(&tid, [](void* a) -> void* {
    auto* c = static_cast<Ctx*>(a);
    pub_util_init_thread_signal();
    c->started = true;
    int32_t fd = -1;
    // The path does not exist and the retry arguments are large, so the stop finds the worker
    // still inside this call and has to end it early.
    c->rc = pub_util_try_to_open_device(&fd, "/nonexistent/dev/ttyX", O_RDWR, 100000, 1000);
    return nullptr;
  }, &ctx));
  while (!ctx.started) std::this_thread::yield();
  ASSERT_EQ(0, pub_util_kill_thread(&tid));
  EXPECT_EQ(ERR_SYSCALL_FAILED, ctx.rc.load());
}

// ---- Signal names --------------------------------------------------------------------------

TEST(PubSignalName, FromTheFixedTable) {
  // The numbers follow Linux on x86 and ARM. Signal 29 is also known as SIGIO there, but the table
  // has to answer SIGPOLL.
  const struct {
    uint32_t no;
    const char* name;
  } cases[] = {{1, "SIGHUP"},     {2, "SIGINT"},   {6, "SIGABRT"}, {7, "SIGBUS"},
               {10, "SIGUSR1"},   {11, "SIGSEGV"}, {12, "SIGUSR2"}, {15, "SIGTERM"},
               {16, "SIGSTKFLT"}, {29, "SIGPOLL"}, {30, "SIGPWR"}, {31, "SIGSYS"},
               {0, ""},           {32, ""},        {64, ""},        {0xFFFF, ""}};
  for (const auto& c : cases) EXPECT_STREQ(c.name, pub_util_get_signal_name(c.no)) << c.no;
}

// ---- Serial ports --------------------------------------------------------------------------

TEST(PubSerialAttr, SpeedsAndRawModeOnAPtySlave) {
  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  // A rate is rounded up to the next supported speed and held within 115200 to 921600: 9600 gives
  // B115200, 115201 gives B230400 and 4000000 gives B921600.
  const struct {
    uint32_t rate;
    speed_t speed;
  } cases[] = {{0, B115200},      {9600, B115200},   {115200, B115200}, {115201, B230400},
               {230400, B230400}, {230401, B460800}, {460800, B460800}, {460801, B921600},
               {921600, B921600}, {1000000, B921600}, {4000000, B921600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    ASSERT_EQ(ERR_NONE, pub_util_set_serial_dev_attr(slave, c.rate));
    termios t{};
    // Read back from the terminal, because tcsetattr reports success even if it could apply only
    // some of the settings.
    ASSERT_EQ(0, tcgetattr(slave, &t));
    EXPECT_EQ(c.speed, cfgetospeed(&t));
    EXPECT_EQ(c.speed, cfgetispeed(&t));
    // Line end translation and XON/XOFF would alter or swallow bytes of a binary stream; flow
    // control is left to the RTS/CTS lines checked below.
    EXPECT_EQ(0u, t.c_iflag & (INLCR | ICRNL | IXON));
    EXPECT_EQ(0u, t.c_oflag & (ONLCR | OCRNL));
    EXPECT_EQ(0u, t.c_lflag);
    EXPECT_NE(0u, t.c_cflag & CRTSCTS);
  }
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_set_serial_dev_attr(-1, 115200));
  int p[2];
  ASSERT_EQ(0, pipe(p));
  EXPECT_EQ(ERR_FAIL, pub_util_set_serial_dev_attr(p[0], 115200));  // not a terminal
  close(p[0]);
  close(p[1]);
  close(slave);
  close(master);
}

// ---- Single instance -----------------------------------------------------------------------

std::string read_file(const std::string& path) {
  // A missing file reads as an empty string, so callers see no content rather than an error.
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A process whose command line starts with argv0.
pid_t spawn_named(const char* argv0) {
  pid_t pid = -1;
  // The program run is sleep whatever argv0 says. The 600 seconds outlast the test, yet the
  // process ends by itself if it is never killed.
  char* argv[] = {const_cast<char*>(argv0), const_cast<char*>("600"), nullptr};
  if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) return -1;
  // Wait until the exec has replaced the forked image's command line.
  std::string want = std::string(argv0) + '\0';
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    // Arguments in cmdline are separated by NUL bytes. Since want includes that NUL, only the
    // complete argv[0] matches, not a longer name that begins the same.
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").rfind(want, 0) == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  return pid;
}

void end_process(pid_t pid) {
  kill(pid, SIGKILL);
  // Reaping is needed as well as killing: a zombie would still hold its pid, and the check for a
  // process that is gone would not test that.
  waitpid(pid, nullptr, 0);
}

TEST(PubPidFile, SecondInstanceIsRefusedOnlyForALiveNamedProcess) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string pid_file = dir.file("kt-qsv-fxt.pid");
  // Starting at 9 shows that the calls really write their zeros.
  uint32_t is_run = 9, pid = 9;

  // No file, or no number in it: not running.
  ASSERT_EQ(ERR_NONE, pub_util_get_pid_and_check_run(pid_file.c_str(), "kt-qsv-fxt", &is_run, &pid));
  EXPECT_EQ(0u, is_run);
  EXPECT_EQ(0u, pid);
  std::ofstream(pid_file) << "garbage\n";
  ASSERT_EQ(ERR_NONE, pub_util_get_pid_and_check_run(pid_file.c_str(), "kt-qsv-fxt", &is_run, &pid));
  EXPECT_EQ(0u, is_run);

  // A live process named like the program holds the file: refused.
  pid_t other = spawn_named("/system/bin/kt-qsv-fxt");
  ASSERT_GT(other, 0);
  std::ofstream(pid_file) << other << "\n";
  ASSERT_EQ(ERR_NONE, pub_util_get_pid_and_check_run(pid_file.c_str(), "kt-qsv-fxt", &is_run, &pid));
  EXPECT_EQ(1u, is_run);
  EXPECT_EQ(static_cast<uint32_t>(other), pid);
  // The same pid for another program name (a reused pid): not running.
  ASSERT_EQ(ERR_NONE, pub_util_get_pid_and_check_run(pid_file.c_str(), "kt-qsv-kq", &is_run, &pid));
  EXPECT_EQ(0u, is_run);
  EXPECT_EQ(0u, pid);
  end_process(other);
  // The process is gone: not running.
  ASSERT_EQ(ERR_NONE, pub_util_get_pid_and_check_run(pid_file.c_str(), "kt-qsv-fxt", &is_run, &pid));
  EXPECT_EQ(0u, is_run);

  // The file written by this process names this process: not another instance.
  ASSERT_EQ(ERR_NONE, pub_util_create_pid_file_path(pid_file.c_str()));
  EXPECT_EQ(std::to_string(getpid()) + "\n", read_file(pid_file));
  struct stat st;
  ASSERT_EQ(0, stat(pid_file.c_str(), &st));
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits,
  // so the mode has to be exactly 0644.
  EXPECT_EQ(0644u, st.st_mode & 07777);
  ASSERT_EQ(ERR_NONE, pub_util_get_pid_and_check_run(pid_file.c_str(), "util_test", &is_run, &pid));
  EXPECT_EQ(0u, is_run);

  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_get_pid_and_check_run("", "x", &is_run, &pid));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_get_pid_and_check_run(pid_file.c_str(), "", &is_run, &pid));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_get_pid_and_check_run(pid_file.c_str(), "x", nullptr, &pid));
}

TEST(PubPidFile, WritingFollowsNoLinkAndNamesStayInTmp) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string victim = dir.file("victim");
  std::ofstream(victim) << "keep\n";
  const std::string link = dir.file("kt-dump.pid");
  ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
  EXPECT_EQ(ERR_SYSCALL_FAILED, pub_util_create_pid_file_path(link.c_str()));
  // The link's target has to be neither overwritten nor truncated by the refused call.
  EXPECT_EQ("keep\n", read_file(victim));

  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_create_pid_file(nullptr));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_create_pid_file(""));
  // The name becomes /tmp/NAME.pid, so this one would resolve to /etc/x.pid, outside /tmp.
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_create_pid_file("../etc/x"));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_create_pid_file_path(""));

  // The pid in the name keeps test runs at the same time from sharing a file.
  const std::string name = "kt-support-test-" + std::to_string(getpid());
  ASSERT_EQ(ERR_NONE, pub_util_create_pid_file(name.c_str()));
  const std::string path = "/tmp/" + name + ".pid";
  EXPECT_EQ(std::to_string(getpid()) + "\n", read_file(path));
  // This file lies directly in /tmp, where the clean-up of the scratch directory does not reach
  // it.
  unlink(path.c_str());
}

// ---- Device open with retries --------------------------------------------------------------

TEST(PubTryOpenDevice, OpensPresentMissingAndLateDevices) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string dev = dir.file("ttyDEV");

  // A value that open never returns, so a failed call can be seen to leave fd untouched.
  int32_t fd = -7;
  EXPECT_EQ(ERR_SYSCALL_FAILED, pub_util_try_to_open_device(&fd, dev.c_str(), O_RDWR, 3, 1));
  EXPECT_EQ(-7, fd);
  EXPECT_EQ(ERR_SYSCALL_FAILED, pub_util_try_to_open_device(&fd, dev.c_str(), O_RDWR, 0, 1));
  EXPECT_EQ(-7, fd);

  std::ofstream(dev) << "x";
  ASSERT_EQ(ERR_NONE, pub_util_try_to_open_device(&fd, dev.c_str(), O_RDWR, 1, 1));
  EXPECT_GT(fd, 2);
  // Close-on-exec keeps the descriptor from leaking into programs started later.
  EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);

  // A device that shows up while the retries go on.
  const std::string late = dir.file("ttyLATE");
  std::thread maker([&] { std::ofstream(late) << "y"; });
  fd = -7;
  // EXPECT rather than ASSERT: returning here would destroy a thread not yet joined, which
  // terminates the program.
  EXPECT_EQ(ERR_NONE, pub_util_try_to_open_device(&fd, late.c_str(), O_RDONLY, 100000, 5));
  // The open may succeed between the creation of the file and the writing of its byte. Joining
  // first makes sure that the y is there to read.
  maker.join();
  char c = 0;
  EXPECT_EQ(1, read(fd, &c, 1));
  EXPECT_EQ('y', c);
  close(fd);

  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_try_to_open_device(nullptr, dev.c_str(), O_RDWR, 1, 1));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_try_to_open_device(&fd, "", O_RDWR, 1, 1));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_try_to_open_device(&fd, nullptr, O_RDWR, 1, 1));
}

// ---- Small process facts -------------------------------------------------------------------

TEST(PubProcessInfo, CommandLinePathAndMountedFileSystem) {
  char exe[256] = {0};
  ASSERT_EQ(ERR_NONE, pub_util_get_cmd_line(getpid(), exe, sizeof exe));
  std::string started = exe;
  ASSERT_FALSE(started.empty());
  // Room for three characters and the terminating NUL: a command line that is too long is cut and
  // still counts as success.
  char cut[4];
  ASSERT_EQ(ERR_NONE, pub_util_get_cmd_line(getpid(), cut, sizeof cut));
  EXPECT_EQ(started.substr(0, 3), cut);
  // 0x7FFFFFF0 is above the highest pid Linux hands out, so no such process can exist.
  EXPECT_EQ(ERR_SYSCALL_FAILED, pub_util_get_cmd_line(0x7FFFFFF0, exe, sizeof exe));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_get_cmd_line(getpid(), exe, 0));

  char dir[256];
  ASSERT_EQ(ERR_NONE, pub_util_get_process_path(dir, sizeof dir));
  // The expected path is argv[0] up to its last slash: ./util_test gives a single dot, and a name
  // without a slash is expected back whole.
  size_t slash = started.rfind('/');
  EXPECT_EQ(slash == std::string::npos ? started : started.substr(0, slash), dir);

  pub_fs_info_st fs{};
  // Only the status counts here, as proc has no storage to measure; the next call fills fs again
  // for the size checks.
  ASSERT_EQ(ERR_NONE, pub_util_get_mount_fs_info("/proc", &fs));
  ASSERT_EQ(ERR_NONE, pub_util_get_mount_fs_info("/", &fs));
  EXPECT_GT(fs.total_kb, 0u);
  EXPECT_LE(fs.avail_kb, fs.total_kb);
  EXPECT_LE(fs.used_kb, fs.total_kb);
  EXPECT_EQ(ERR_NOT_HANDLED, pub_util_get_mount_fs_info("/no/such/mount/kt-test", &fs));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_get_mount_fs_info("", &fs));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_get_mount_fs_info("/", nullptr));
}

TEST(PubFdMode, SwitchesNonBlockingBothWays) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(ERR_NONE, pub_util_set_fd_mode(p[0], 1));
  EXPECT_NE(0, fcntl(p[0], F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(ERR_NONE, pub_util_set_fd_mode(p[0], 0));
  EXPECT_EQ(0, fcntl(p[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(ERR_INVALID_PARAM, pub_util_set_fd_mode(-1, 1));
  close(p[0]);
  close(p[1]);
  // The closed number is still not negative, so it passes the parameter check and fails in the
  // system call, with a different error than -1 gives. Nothing may open a descriptor in between,
  // or the number could be valid again.
  EXPECT_EQ(ERR_SYSCALL_FAILED, pub_util_set_fd_mode(p[0], 1));
}

}  // namespace
