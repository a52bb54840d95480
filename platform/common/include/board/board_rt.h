// Shared run-time mechanisms of every service on the host board.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

namespace board {

// ---- Long waits --------------------------------------------------------------------------

// Scale factor for long fixed waits (BOARD_TIME_SCALE, default 1.0). Protocol time-outs are
// not scaled; only fixed delays and retry intervals of a second or more are.
double time_scale();
// ms multiplied by time_scale(), at least 1 ms when ms > 0.
uint32_t scaled_ms(uint32_t ms);

class StopToken;
// Sleeps scaled_ms(ms). Returns false when it ended early because the calling thread was
// asked to stop by signal (see mark_thread_stop) or, in the second form, the token fired.
bool sleep_scaled_ms(uint32_t ms);
bool sleep_scaled_ms(uint32_t ms, const StopToken& stop);

// ---- Descriptors -------------------------------------------------------------------------

// Owns one descriptor and closes it at scope end.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they were closed), so no
// real descriptor of the service is ever 0..2.
void keep_std_fds_open();

// ---- Threads -----------------------------------------------------------------------------

// Smallest stack any thread of ours gets.
constexpr size_t kMinThreadStack = 256 * 1024;

// pthread_create with a stack of at least kMinThreadStack (stack 0: the minimum). Returns 0
// or the error number.
int create_thread(pthread_t* thread, void* (*fn)(void*), void* arg, size_t stack = 0);

// Joins a joinable thread, waiting at most timeout_ms. True when it has ended and is joined;
// false (the thread left as it is, still joinable) on time-out or error.
bool join_bounded(pthread_t thread, uint32_t timeout_ms);

// ---- Ending signals, taken in one thread ---------------------------------------------------

struct SignalInfo {
  int signo;
  pid_t pid;  // sender, 0 when the kernel sent it
  uid_t uid;
  int code;   // si_code
};
using SignalHandler = std::function<void(const SignalInfo&)>;

// Blocks the signals in the calling thread; threads started afterwards inherit the mask.
// Returns false on a bad signal number.
bool block_signals(std::initializer_list<int> signals);

// Takes a set of signals in a thread of its own and runs a handler there for each one, one
// at a time, so shutdown work runs in ordinary thread context. start() blocks the signals in
// the calling thread: call it from main before any other thread exists, so every thread
// inherits the mask and the signals reach only this thread. A fault signal (SIGSEGV, SIGBUS)
// raised by the faulting code itself is not caught this way; the kernel still ends the
// process with its default action, which is what a fault should do.
class SignalThread {
 public:
  SignalThread() = default;
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  bool start(std::initializer_list<int> signals, SignalHandler handler);
  // Ends the thread after the handler in progress (if any) returns; waits at most
  // timeout_ms (false: the handler still runs; the thread is left to end by itself).
  // Called from the handler itself it only marks the thread to end (and returns false).
  bool stop(uint32_t timeout_ms = 5000);
  bool running() const { return started_; }

 private:
  struct State;
  static void* run(void* arg);
  std::shared_ptr<State> state_;
  pthread_t thread_{};
  bool started_ = false;
};

// ---- Cooperative worker stop --------------------------------------------------------------

// A stop request: a flag plus a descriptor that becomes readable once the stop is requested,
// so a worker blocked in poll() wakes at once.
class StopToken {
 public:
  StopToken();
  ~StopToken();
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Async-signal-safe.
  void request();
  bool requested() const { return flag_.load(std::memory_order_acquire); }
  // Readable once requested; add it to the worker's own poll set.
  int fd() const { return fd_; }

  enum class Wait { Ready, Stopped, Timeout, Error };
  // Waits until fd has one of events, the stop is requested, or timeout_ms passes (-1: no
  // time-out). EINTR is retried.
  Wait wait_fd(int fd, short events, int timeout_ms) const;
  // Sleeps ms (not scaled); false when the stop was requested meanwhile.
  bool sleep_for(uint32_t ms) const;

 private:
  std::atomic<bool> flag_{false};
  int fd_ = -1;
};

// A worker thread stopped by flag + wake + bounded join. The body gets the token and returns
// when it is requested. The worker's state lives until the thread has ended, even when a stop
// times out; the owner must then keep anything the body uses alive too (stop() says so).
class Worker {
 public:
  using Body = std::function<void(const StopToken&)>;
  Worker() = default;
  // Stops with the default bound; a worker that does not end is left running detached.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool start(Body body, size_t stack = 0);
  // Requests the stop and waits at most timeout_ms for the body to return. True when the
  // thread has ended and is joined (also when it was never started).
  bool stop(uint32_t timeout_ms = 5000);
  bool running() const { return started_; }

 private:
  struct State;
  static void* run(void* arg);
  std::shared_ptr<State> state_;
  pthread_t thread_{};
  bool started_ = false;
};

// ---- Stop of a worker by signal ----------------------------------------------------------
// For workers whose blocking call is a plain read/accept/...: a signal whose handler only
// marks the receiving thread; the blocking call returns EINTR (the handler is installed
// without SA_RESTART) and the worker sees thread_stop_requested() and returns.

// Installs handler for sig, process-wide, without SA_RESTART (kept when already so).
bool set_thread_stop_handler(int sig, void (*handler)(int));
// The same, and unblocks sig in the calling thread.
bool install_thread_stop_handler(int sig, void (*handler)(int));
// Async-signal-safe: marks the calling thread as asked to stop.
void mark_thread_stop();
bool thread_stop_requested();
void clear_thread_stop();

}  // namespace board
