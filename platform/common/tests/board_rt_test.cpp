/*
 * Tests the runtime helpers for signals, threads and descriptors with real signals, pipes and a
 * forked child. Handlers and workers run on other threads and report through Seen, atomics or
 * variables under a mutex, which the test reads after a wait or a join. Long limits of about 30
 * seconds only bound a failing run, while the 1 ms limits are meant to expire.
 */
#include "board/board_rt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Collects what a handler saw and lets the test wait for it with a generous deadline.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<board::SignalInfo> infos;
  std::vector<pthread_t> threads;

  // Runs on the handler's thread. Both vectors grow under the same lock, so equal indexes describe
  // the same signal.
  void add(const board::SignalInfo& info) {
    std::lock_guard<std::mutex> lock(mu);
    infos.push_back(info);
    threads.push_back(pthread_self());
    cv.notify_all();
  }
  // Counts all signals since the start, not new ones, so the second wait in a test asks for 2. The
  // predicate also covers a signal that arrived before the wait; false means the deadline passed.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 30s, [&] { return infos.size() >= n; });
  }
};

TEST(BoardSignalThread, TakesProcessSignalsInItsOwnThreadWithSender) {
  Seen seen;
  board::SignalThread st;
  ASSERT_TRUE(st.start({SIGUSR2, SIGHUP}, [&](const board::SignalInfo& i) { seen.add(i); }));

  // A worker started after start() inherits the mask, so the signals cannot land there.
  std::atomic<bool> done{false};
  board::Worker other;
  ASSERT_TRUE(other.start([&](const board::StopToken& t) {
    // The sleep returns false once a stop is requested, which ends the loop.
    while (t.sleep_for(1000)) {
    }
    done = true;
  }));

  ASSERT_EQ(0, kill(getpid(), SIGUSR2));
  // Waiting before the next kill fixes the order checked below; two signals pending together need
  // not be delivered in the order they were sent.
  ASSERT_TRUE(seen.wait_for(1));
  ASSERT_EQ(0, kill(getpid(), SIGHUP));
  ASSERT_TRUE(seen.wait_for(2));
  ASSERT_TRUE(other.stop());
  EXPECT_TRUE(done);
  ASSERT_TRUE(st.stop());

  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(SIGUSR2, seen.infos[0].signo);
  EXPECT_EQ(SIGHUP, seen.infos[1].signo);
  for (const auto& i : seen.infos) {
    EXPECT_EQ(getpid(), i.pid);
    EXPECT_EQ(getuid(), i.uid);
  }
  // The handler must have run on some thread other than the one that sent the signals.
  for (pthread_t t : seen.threads) EXPECT_FALSE(pthread_equal(t, pthread_self()));
}

TEST(BoardSignalThread, HandlerMayStopItsOwnThread) {
  Seen seen;
  auto st = std::make_unique<board::SignalThread>();
  board::SignalThread* raw = st.get();
  ASSERT_TRUE(st->start({SIGUSR2}, [&](const board::SignalInfo& i) {
    raw->stop();  // must neither deadlock nor free what the running thread uses
    // Recorded after stop(), so the wait below succeeds only if stopping from inside the handler
    // returned.
    seen.add(i);
  }));
  ASSERT_EQ(0, kill(getpid(), SIGUSR2));
  ASSERT_TRUE(seen.wait_for(1));
  st.reset();  // joins the ended thread
}

TEST(BoardWorker, StopWakesABlockedWaitAndJoins) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  std::atomic<int> result{-1};
  board::Worker w;
  ASSERT_TRUE(w.start([&](const board::StopToken& t) {
    // With no time limit and no data, only the stop request can end this wait.
    result = static_cast<int>(t.wait_fd(p[0], POLLIN, -1));  // nothing is ever written
  }));
  EXPECT_TRUE(w.stop(30000));
  // Read after stop() has joined the worker, so the result is final.
  EXPECT_EQ(static_cast<int>(board::StopToken::Wait::Stopped), result.load());
  EXPECT_FALSE(w.running());
  close(p[0]);
  close(p[1]);
}

TEST(BoardWorker, WaitReportsReadyAndTimeout) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  // A token works without a worker, which lets the three outcomes be checked on one thread.
  board::StopToken t;
  EXPECT_EQ(board::StopToken::Wait::Timeout, t.wait_fd(p[0], POLLIN, 1));
  ASSERT_EQ(1, write(p[1], "x", 1));
  EXPECT_EQ(board::StopToken::Wait::Ready, t.wait_fd(p[0], POLLIN, 30000));
  t.request();
  // The byte was never read, so the pipe is still ready: a requested stop takes precedence over
  // readiness.
  EXPECT_EQ(board::StopToken::Wait::Stopped, t.wait_fd(p[0], POLLIN, 30000));
  EXPECT_FALSE(t.sleep_for(30000));
  close(p[0]);
  close(p[1]);
}

TEST(BoardWorker, StopThatTimesOutKeepsTheWorkerStateAlive) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> saw_stop{false};
  {
    // The inner scope destroys the worker before the mutex, the condition variable and the flags
    // its function refers to.
    board::Worker w;
    ASSERT_TRUE(w.start([&](const board::StopToken& t) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });  // ignores the token until released
      saw_stop = t.requested();                // the token must still be valid here
    }));
    // The request is made but the worker is still held on the condition variable, so the 1 ms join
    // fails and the worker counts as running. A later stop() can still join it.
    EXPECT_FALSE(w.stop(1));
    EXPECT_TRUE(w.running());
    {
      std::lock_guard<std::mutex> lock(mu);
      // Changed under the mutex so that the worker cannot miss the wake-up between testing the
      // flag and going to sleep.
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(w.stop(30000));
  }
  EXPECT_TRUE(saw_stop);
}

// Runs on the thread that received the signal, so the mark belongs to that thread.
void stop_handler(int) { board::mark_thread_stop(); }

TEST(BoardThreadStopSignal, InterruptsBlockingReadOfThatThreadOnly) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  std::atomic<bool> ready{false};
  std::atomic<int> read_errno{0};
  std::atomic<bool> flagged{false};
  pthread_t tid;
  // The thread function is a lambda without captures, as a plain function pointer requires, so it
  // reaches the test's variables through this struct. They must outlive the thread.
  struct Ctx {
    int fd;
    std::atomic<bool>* ready;
    std::atomic<int>* err;
    std::atomic<bool>* flagged;
  } ctx{p[0], &ready, &read_errno, &flagged};
  ASSERT_EQ(0, board::create_thread(&tid, [](void* a) -> void* {
    auto* c = static_cast<Ctx*>(a);
    board::install_thread_stop_handler(SIGUSR1, stop_handler);
    // Announced only after the handler is installed; an earlier SIGUSR1 would take its default
    // action and end the whole process.
    c->ready->store(true);
    char b;
    while (!board::thread_stop_requested()) {
      if (read(c->fd, &b, 1) < 0) c->err->store(errno);
    }
    c->flagged->store(true);
    return nullptr;
  }, &ctx));
  while (!ready) std::this_thread::yield();
  // The signal may land before the read starts; send again until the thread has ended.
  bool ended = false;
  // Up to 3000 tries with a 10 ms join each, about 30 seconds. No signal is sent after a
  // successful join, when tid is no longer valid.
  for (int i = 0; i < 3000 && !ended; ++i) {
    ASSERT_EQ(0, pthread_kill(tid, SIGUSR1));
    ended = board::join_bounded(tid, 10);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(flagged);
  EXPECT_FALSE(board::thread_stop_requested());  // the main thread was not marked
  close(p[0]);
  close(p[1]);
}

TEST(BoardDescriptors, ClosedStandardDescriptorsAreReopened) {
  // Done in a child because closing descriptors 0 to 2 would cut off the test's own output. The
  // exit status carries the result: 1 for a descriptor still closed, 2 for a new file landing
  // among the first three.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(0);
    close(1);
    close(2);
    board::keep_std_fds_open();
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) < 0) _exit(1);
    }
    // open() returns the lowest free number, so a result above 2 shows that 0 to 2 are taken.
    int fd = open("/dev/null", O_RDONLY);
    _exit(fd > 2 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
