/*
 * Provides scaled waits, descriptor setup and control of threads and signals. Sleeps given in
 * nominal milliseconds pass through one process-wide scale, while join and stop timeouts are not
 * scaled. A worker's body receives a token; a stop request sets its flag and makes an eventfd
 * readable, which ends a wait on that token. A signal thread reads blocked signals from a signalfd
 * and runs the handler as ordinary code. Both kinds of thread hold a shared reference to their
 * state, so a thread can outlive the object that started it.
 */
#include "board/board_rt.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace board {

// ---- Long waits --------------------------------------------------------------------------

double time_scale() {
  // Read once, on the first call. Unset, empty, zero, negative, non-finite or partly numeric text
  // such as "0.5x" gives 1.0.
  static const double scale = [] {
    const char* text = std::getenv("BOARD_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0.0) return 1.0;
    return v;
  }();
  return scale;
}

// A nonzero wait never becomes zero, so a polling loop keeps a pause: at scale 0.01, 50 ms becomes
// 1 ms. Larger products are capped because casting them to 32 bits would be undefined.
uint32_t scaled_ms(uint32_t ms) {
  if (ms == 0) return 0;
  double v = static_cast<double>(ms) * time_scale();
  if (v < 1.0) return 1;
  if (v > 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

namespace {

timespec monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

// Seconds and the remainder are added apart, so one carry is enough: 2.7 s plus 1500 ms gives 3 s
// and 1200000000 ns, then 4.2 s.
timespec add_ms(timespec ts, uint32_t ms) {
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Milliseconds left until deadline (monotonic), 0 when passed.
int ms_until(const timespec& deadline) {
  timespec now = monotonic_now();
  // The nanosecond difference may be negative and still come out right: from 3.9 s to 5.2 s is
  // 2000 - 700 = 1300 ms.
  long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000LL +
                 (deadline.tv_nsec - now.tv_nsec) / 1000000L;
  if (ms <= 0) return 0;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

}  // namespace

// The deadline is absolute, so a sleep interrupted by an unrelated signal resumes without growing
// longer. False means this thread's stop flag is set.
bool sleep_scaled_ms(uint32_t ms) {
  timespec deadline = add_ms(monotonic_now(), scaled_ms(ms));
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    if (thread_stop_requested()) return false;
  }
  return !thread_stop_requested();
}

bool sleep_scaled_ms(uint32_t ms, const StopToken& stop) { return stop.sleep_for(scaled_ms(ms)); }

// ---- Descriptors -------------------------------------------------------------------------

void keep_std_fds_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    int nfd = open("/dev/null", O_RDWR);
    if (nfd < 0) return;
    if (nfd != fd) {
      dup2(nfd, fd);
      close(nfd);
    }
  }
}

// ---- Threads -----------------------------------------------------------------------------

int create_thread(pthread_t* thread, void* (*fn)(void*), void* arg, size_t stack) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attr, stack < kMinThreadStack ? kMinThreadStack : stack);
  if (rc == 0) rc = pthread_create(thread, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

// False leaves the thread joinable, so the caller still has to join it again or detach it.
bool join_bounded(pthread_t thread, uint32_t timeout_ms) {
  // pthread_timedjoin_np takes a CLOCK_REALTIME deadline.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec deadline = add_ms(now, timeout_ms);
  int rc;
  do {
    rc = pthread_timedjoin_np(thread, nullptr, &deadline);
  } while (rc == EINTR);
  return rc == 0;
}

// ---- Ending signals ------------------------------------------------------------------------

bool block_signals(std::initializer_list<int> signals) {
  // Only the calling thread's mask changes; threads it creates afterwards inherit it, so call this
  // before starting them.
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) {
    if (sigaddset(&set, s) != 0) return false;
  }
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

struct SignalThread::State {
  int sig_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  SignalHandler handler;
  ~State() {
    if (sig_fd >= 0) close(sig_fd);
    if (wake_fd >= 0) close(wake_fd);
  }
};

namespace {
// The state of the signal thread the calling thread is, if any.
thread_local const void* t_signal_thread_state = nullptr;
}  // namespace

// The thread holds its own reference to the state, so the state outlives a stop that
// timed out.
void* SignalThread::run(void* p) {
  auto* ref = static_cast<std::shared_ptr<State>*>(p);
  std::shared_ptr<State> keep = std::move(*ref);
  delete ref;
  State* st = keep.get();
  t_signal_thread_state = st;
  while (!st->stop.load(std::memory_order_acquire)) {
    pollfd fds[2] = {{st->sig_fd, POLLIN, 0}, {st->wake_fd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake-up is tested first, so a signal pending together with a stop is not handed to the
    // handler.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo si{};
    ssize_t got = read(st->sig_fd, &si, sizeof si);
    if (got != static_cast<ssize_t>(sizeof si)) continue;
    SignalInfo info{static_cast<int>(si.ssi_signo), static_cast<pid_t>(si.ssi_pid),
                    static_cast<uid_t>(si.ssi_uid), si.ssi_code};
    st->handler(info);
  }
  return nullptr;
}

bool SignalThread::start(std::initializer_list<int> signals, SignalHandler handler) {
  if (started_ || !handler) return false;
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) {
    if (sigaddset(&set, s) != 0) return false;
  }
  // signalfd reports signals that stay pending, so they must be blocked in the other threads too:
  // start this before creating threads that would inherit an unblocked mask.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  auto st = std::make_shared<State>();
  st->handler = std::move(handler);
  st->sig_fd = signalfd(-1, &set, SFD_CLOEXEC);
  st->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->sig_fd < 0 || st->wake_fd < 0) return false;
  // Members are set before the thread exists: its handler may call stop().
  state_ = st;
  started_ = true;
  auto* arg = new std::shared_ptr<State>(std::move(st));
  if (create_thread(&thread_, run, arg) != 0) {
    delete arg;
    state_.reset();
    started_ = false;
    return false;
  }
  return true;
}

bool SignalThread::stop(uint32_t timeout_ms) {
  if (!started_) return true;
  state_->stop.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t w = write(state_->wake_fd, &one, sizeof one);
  (void)w;
  // A thread cannot join itself. started_ stays true, so start() refuses until a later stop() from
  // another thread has joined or detached this one.
  if (t_signal_thread_state == state_.get()) return false;  // ends after the handler returns
  bool joined = join_bounded(thread_, timeout_ms);
  // Still in its handler: let it finish on its own; it keeps its state alive.
  if (!joined) pthread_detach(thread_);
  started_ = false;
  state_.reset();
  return joined;
}

SignalThread::~SignalThread() {
  // Destroyed from its own handler: detaching replaces the join, and run() still holds the state
  // it returns to.
  if (started_ && t_signal_thread_state == state_.get()) {
    pthread_detach(pthread_self());
    return;
  }
  stop();
}

// ---- Cooperative worker stop --------------------------------------------------------------

StopToken::StopToken() { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

StopToken::~StopToken() {
  if (fd_ >= 0) close(fd_);
}

void StopToken::request() {
  flag_.store(true, std::memory_order_release);
  // Nothing here reads the counter back, so the descriptor stays readable and ends later waits on
  // the token as well.
  uint64_t one = 1;
  int saved = errno;
  ssize_t w = write(fd_, &one, sizeof one);
  (void)w;
  errno = saved;
}

// A negative timeout waits without limit, and a negative fd waits for the stop alone. A stop wins
// over a ready descriptor. Ready also covers hang-up and error conditions, so the caller must
// still check its read or write.
StopToken::Wait StopToken::wait_fd(int fd, short events, int timeout_ms) const {
  timespec deadline = add_ms(monotonic_now(), timeout_ms < 0 ? 0 : static_cast<uint32_t>(timeout_ms));
  for (;;) {
    if (requested()) return Wait::Stopped;
    int wait = timeout_ms < 0 ? -1 : ms_until(deadline);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {fd, events, 0}};
    int n = poll(fds, fd >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Error;
    }
    if (requested() || fds[0].revents != 0) return Wait::Stopped;
    if (n == 0) {
      if (timeout_ms >= 0 && ms_until(deadline) == 0) return Wait::Timeout;
      continue;
    }
    if (fd >= 0 && fds[1].revents != 0) return Wait::Ready;
  }
}

bool StopToken::sleep_for(uint32_t ms) const {
  // Only a full wait counts as success; a request of 3000000000 ms is capped at 2147483647.
  return wait_fd(-1, 0, ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms)) == Wait::Timeout;
}

struct Worker::State {
  StopToken token;
  Body body;
};

void* Worker::run(void* p) {
  auto* ref = static_cast<std::shared_ptr<State>*>(p);
  std::shared_ptr<State> keep = std::move(*ref);
  delete ref;
  // The body has to watch the token and return by itself; nothing here ends it by force.
  keep->body(keep->token);
  return nullptr;
}

bool Worker::start(Body body, size_t stack) {
  if (started_ || !body) return false;
  auto st = std::make_shared<State>();
  if (st->token.fd() < 0) return false;
  st->body = std::move(body);
  auto* arg = new std::shared_ptr<State>(st);
  if (create_thread(&thread_, run, arg, stack) != 0) {
    delete arg;
    return false;
  }
  state_ = std::move(st);
  started_ = true;
  return true;
}

bool Worker::stop(uint32_t timeout_ms) {
  if (!started_) return true;
  state_->token.request();
  // After a timeout the object stays started and keeps its state, so stop() can be called again;
  // the request remains set.
  if (!join_bounded(thread_, timeout_ms)) return false;
  started_ = false;
  state_.reset();
  return true;
}

Worker::~Worker() {
  if (started_ && !stop()) pthread_detach(thread_);
}

// ---- Stop of a worker by signal ----------------------------------------------------------

namespace {
// initial-exec: no lazy allocation when a signal handler touches it first.
thread_local volatile sig_atomic_t t_stop_requested __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

bool set_thread_stop_handler(int sig, void (*handler)(int)) {
  struct sigaction cur{};
  // Signal actions belong to the whole process, so a second worker finds the handler in place and
  // changes nothing.
  if (sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler == handler && (cur.sa_flags & SA_RESTART) == 0) {
    return true;
  }
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocking call returns EINTR
  return sigaction(sig, &sa, nullptr) == 0;
}

// Call this on the thread to be stopped: the handler is process-wide, but unblocking affects only
// the calling thread.
bool install_thread_stop_handler(int sig, void (*handler)(int)) {
  if (!set_thread_stop_handler(sig, handler)) return false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  return pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

// Sets the flag of the thread it runs on, so the stop signal must be delivered to the worker
// itself.
void mark_thread_stop() { t_stop_requested = 1; }
bool thread_stop_requested() { return t_stop_requested != 0; }
void clear_thread_stop() { t_stop_requested = 0; }

}  // namespace board
