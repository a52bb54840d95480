// doze-manager: lets the board suspend once per sleep request received on /dev/ttysleep0.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <android/log.h>
#include <cutils/properties.h>

#include "board/board_rt.h"
#include "support/pub_util.h"

namespace {

// Two threads share the work: one reads requests from a pseudo-terminal master, the other carries
// out the suspend through the kernel's wakeup_count and state files. A valid request sets
// g_sleep_state from 0 to 1 and posts g_sem; the suspend thread takes the semaphore and clears the
// state after resume. A refused suspend posts the semaphore again, so the request stays pending
// until it succeeds. main blocks the ending signals before it starts the threads, then waits for
// one of them.
const char kVersion[] = "1.0";
const char kTag[] = "DOZE-MANAGER";
const char kPtyLink[] = "/dev/ttysleep0";
const char kStatePath[] = "/sys/power/state";
const char kWakeupPath[] = "/sys/power/wakeup_count";
const char kUsbConfig[] = "sys.usb.config";
const char kUsbDefault[] = "rndis,serial,adb";

// Sleep request as written by the AT relay service.
constexpr unsigned char kMagic0 = 0x34;
// A request is at least three bytes long: 0x34 0x56 0x01. Anything else is logged and dropped.
constexpr unsigned char kMagic1 = 0x56;
constexpr unsigned char kSleepAllowed = 1;

// Holds 1 from the moment a request is accepted until the board has resumed, failed attempts
// included.
std::atomic<unsigned> g_sleep_state{0};
sem_t g_sem;
char g_usb_config[256];
// Created before the threads start; after that the receiver thread alone closes and replaces it,
// which is why it has no lock.
int g_pty_fd = -1;
int g_state_fd = -1;
int g_wakeup_fd = -1;
pthread_t g_suspend_thread;
pthread_t g_recv_thread;

void log_at(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 1024 characters is cut off. Each message goes to both stdout and the Android log,
// with a flush so that it shows at once.
void log_at(int prio, const char* fmt, ...) {
  char buf[1025];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  fputs(buf, stdout);
  fflush(stdout);
  __android_log_write(prio, kTag, buf);
}
#define LOGD(...) log_at(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define LOGE(...) log_at(ANDROID_LOG_ERROR, __VA_ARGS__)

int open_retry(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_pty() {
  if (g_pty_fd >= 0) close(g_pty_fd);
  g_pty_fd = -1;
}

// The message is built before close_pty(), because closing may change errno. The fixed result lets
// callers log, clean up and return in one statement.
int fail_pty(const char* what, const char* path) {
  LOGE("Error %s %s: %s\n", what, path, strerror(errno));
  close_pty();
  return -1;
}

// Opens a pseudo-terminal master in raw mode and links its slave as /dev/ttysleep0.
int create_pty() {
  g_pty_fd = open_retry("/dev/ptmx", O_RDWR | O_NOCTTY);
  if (g_pty_fd < 0) return fail_pty("opening", "/dev/ptmx");
  char slave[64];
  if (ptsname_r(g_pty_fd, slave, sizeof(slave)) != 0) return fail_pty("opening", "/dev/ptmx");
  // A link left by an earlier run or an earlier terminal would make symlink() fail.
  unlink(kPtyLink);
  if (symlink(slave, kPtyLink) != 0) return fail_pty("symlink", kPtyLink);
  if (chmod(slave, 0660) != 0) return fail_pty("chmod", kPtyLink);
  if (chown(slave, 1000, 1001) != 0) return fail_pty("chown", kPtyLink);
  struct termios tio;
  if (tcgetattr(g_pty_fd, &tio) != 0) return fail_pty("tcgetattr", kPtyLink);
  // Without these changes the terminal would alter the bytes, hold them back until a newline, or
  // echo requests to their sender.
  tio.c_iflag = 0;
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | OLCUC | ONLCR | OCRNL | ONOCR);
  tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE);
  if (tcsetattr(g_pty_fd, TCSANOW, &tio) != 0) return fail_pty("tcsetattr", kPtyLink);
  if (grantpt(g_pty_fd) != 0) return fail_pty("grantpt", kPtyLink);
  // The slave cannot be opened before it is unlocked, so a client never meets a terminal that is
  // still half set up.
  if (unlockpt(g_pty_fd) != 0) return fail_pty("unlockpt", kPtyLink);
  return 0;
}

void sleep_ms(unsigned ms) { usleep(ms * 1000); }

void* recv_msg_handle_thread_func(void*) {
  pub_util_init_thread_signal();
  unsigned char buf[255];
  while (!pub_util_thread_stop_requested()) {
    // A closed terminal is reported as EBADF without a read, which leads into the branch below
    // that creates a new one.
    ssize_t n = g_pty_fd >= 0 ? read(g_pty_fd, buf, sizeof(buf)) : (errno = EBADF, -1);
    if (pub_util_thread_stop_requested()) break;
    if (n == 0) continue;
    if (n < 0) {
      // Saved first, since logging may overwrite errno.
      int e = errno;
      if (e == EINTR) continue;
      LOGE("recv_msg_handle_thread_func read failure. error:%d-%s.\n", e, strerror(e));
      // Linux reports EIO on the master once the last client has closed the slave. A new pair is
      // then made and the link moved to it; if that fails, the descriptor stays -1 and the next
      // round tries again after 20 ms.
      if (e == EIO || e == EBADF) {
        unlink(kPtyLink);
        close_pty();
        if (create_pty() != 0) sleep_ms(20);
      } else {
        sleep_ms(20);
      }
      continue;
    }
    LOGD("recv_msg_handle_thread_func read  len:%d\n", static_cast<int>(n));
    unsigned char m[4] = {0, 0, 0, 0};
    // Short reads are padded with zeros for the log. Bytes after the third do not matter, so two
    // requests that arrive in one read count as one.
    memcpy(m, buf, n < 4 ? static_cast<size_t>(n) : 4);
    if (n >= 3 && m[0] == kMagic0 && m[1] == kMagic1 && m[2] == kSleepAllowed) {
      unsigned expected = 0;
      LOGD("recv_msg_handle_thread_func g_sleep_state:%u\n", g_sleep_state.load());
      // The state changes before the post: the other way round, the suspend thread could finish
      // and clear it first, and the late 1 would then block all further requests.
      if (!g_sleep_state.compare_exchange_strong(expected, 1)) continue;  // one at a time
      LOGD("sleep_enable\n");
      if (sem_post(&g_sem) != 0) LOGE("Error changing semaphore: %s\n", strerror(errno));
      LOGD("sleep_enable done\n");
    } else {
      LOGD("recv_msg_handle_thread_func msg error:%u %u %u %u.\n", m[0], m[1], m[2], m[3]);
    }
  }
  return nullptr;
}

// Retries only interrupted writes. A short write is returned as it is, so the caller compares the
// count.
ssize_t write_retry(int fd, const char* data, size_t len) {
  ssize_t n;
  do {
    n = write(fd, data, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

void* suspend_thread_func(void*) {
  pub_util_init_thread_signal();
  while (!pub_util_thread_stop_requested()) {
    // Also sets the pace of retries, as every failure below comes back here.
    sleep_ms(100);
    if (pub_util_thread_stop_requested()) break;
    LOGD("%s: read wakeup_count\n", __func__);
    char count[21];
    // The file stays open across rounds, so each read has to start again from the beginning to get
    // the current count.
    lseek(g_wakeup_fd, 0, SEEK_SET);
    ssize_t n;
    do {
      n = read(g_wakeup_fd, count, 20);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      LOGE("Error reading from %s: %s\n", kWakeupPath, strerror(errno));
      continue;
    }
    if (n == 0) {
      LOGE("Empty wakeup count\n");
      continue;
    }
    LOGD("%s: wait sem\n", __func__);
    // The wait comes after the count was read. If a wakeup event happens in between, the kernel
    // refuses the old count: with "57" read and 58 reached, writing "57" fails, the semaphore is
    // posted again, and the next round reads 58 and passes the wait at once.
    if (sem_wait(&g_sem) != 0) {
      if (errno != EINTR) LOGE("Error waiting on semaphore: %s\n", strerror(errno));
      continue;
    }
    property_get(kUsbConfig, g_usb_config, kUsbDefault);
    LOGD("suspend_thread_func  get usb_config_state: %s", g_usb_config);
    lseek(g_wakeup_fd, 0, SEEK_SET);
    bool suspended = false;
    if (write_retry(g_wakeup_fd, count, static_cast<size_t>(n)) < 0) {
      LOGE("Error writing to %s: %s\n", kWakeupPath, strerror(errno));
    } else if (write_retry(g_state_fd, "mem", 3) == 3) {
      suspended = true;  // the write returns after resume
    }
    if (suspended) {
      // Cleared only after resume, so requests that arrived in the meantime were dropped; from
      // here a new one is accepted.
      g_sleep_state = 0;
      LOGD("suspend_thread_func set current usb_config_state: %s\n", g_usb_config);
      // Sets the USB configuration again to the value read just before the suspend.
      property_set(kUsbConfig, g_usb_config);
      continue;
    }
    LOGD("%s: release sem\n", __func__);
    if (sem_post(&g_sem) != 0) LOGE("Error releasing semaphore: %s\n", strerror(errno));
  }
  return nullptr;
}

// Each resource is taken in order, and a failure jumps to one shared exit that releases what
// exists so far, judged by the descriptors and the two flags.
int sleep_strategy_at_init() {
  bool sem_ok = false, suspend_ok = false;
  if (create_pty() != 0) {
    LOGE("create pty failed\n");
    goto fail;
  }
  g_state_fd = open_retry(kStatePath, O_RDWR);
  if (g_state_fd < 0) {
    LOGE("Error opening %s: %s\n", kStatePath, strerror(errno));
    goto fail;
  }
  g_wakeup_fd = open_retry(kWakeupPath, O_RDWR);
  if (g_wakeup_fd < 0) {
    LOGE("Error opening %s: %s\n", kWakeupPath, strerror(errno));
    goto fail;
  }
  if (sem_init(&g_sem, 0, 0) != 0) {
    LOGE("Error creating semaphore: %s\n", strerror(errno));
    goto fail;
  }
  sem_ok = true;
  {
    // The block ends the scope of e before the label, as C++ does not allow a goto to jump past an
    // initialised variable into its scope.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    int e = pthread_create(&g_suspend_thread, &attr, suspend_thread_func, nullptr);
    if (e != 0) {
      pthread_attr_destroy(&attr);
      LOGE("Error creating suspend thread: %s\n", strerror(e));
      goto fail;
    }
    suspend_ok = true;
    e = pthread_create(&g_recv_thread, &attr, recv_msg_handle_thread_func, nullptr);
    pthread_attr_destroy(&attr);
    if (e != 0) {
      LOGE("Error creating recv msg thread: %s\n", strerror(e));
      goto fail;
    }
  }
  LOGD("sleep_strategy_at_init success\n");
  return 0;
fail:
  // The thread has to stop first, because it uses the descriptors and the semaphore released
  // below.
  if (suspend_ok) pub_util_kill_thread(&g_suspend_thread);
  if (g_pty_fd >= 0) unlink(kPtyLink);
  close_pty();
  if (g_state_fd >= 0) close(g_state_fd);
  if (g_wakeup_fd >= 0) close(g_wakeup_fd);
  g_state_fd = g_wakeup_fd = -1;
  if (sem_ok) sem_destroy(&g_sem);
  return -1;
}

}  // namespace

int main(int, char** argv) {
  board::keep_std_fds_open();
  LOGD("[doze-manager]:  %s,version %s\n", argv[0], kVersion);
  // The ending signals are taken by the main thread alone; the workers inherit the mask.
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGINT, SIGTERM, SIGSEGV, SIGBUS, SIGQUIT}) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  if (sleep_strategy_at_init() != 0) {
    LOGE("sleep main init error\n");
    return 0;
  }
  LOGD(" main sleep\n");
  for (;;) {
    // A negative result, such as an interrupted wait, just waits again.
    if (sigwaitinfo(&ending, nullptr) > 0) {
      LOGD("receive signal to exit\n");
      // Ends both threads at once without cleanup. The link stays behind, and create_pty() removes
      // it at the next start.
      _exit(0);
    }
  }
}
