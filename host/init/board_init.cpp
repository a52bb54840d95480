// board-init: process 1 of a host board. Runs the services of /init.rc, serves and publishes the
// properties, keeps "persist." values under /data/property, reaps every orphan and stops the
// board in order on SIGTERM (or a reboot/power-off request).
#include "rc_parser.h"

#include <android/log.h>
#include <android_host/prop_wire.h>
#include <android_host/unique_fd.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace board_init {
namespace {

const char kTag[] = "init";
const char kReadyFile[] = "/dev/socket/.board-ready";
const char kPowerRecord[] = "/data/board/powerctl";
constexpr int64_t kStopWaitMs = 3000;     // per service, before SIGKILL
constexpr int64_t kShutdownBudgetMs = 8000;
constexpr int64_t kBackoffFirstMs = 200;
constexpr int64_t kBackoffMaxMs = 5000;
constexpr int64_t kStableRunMs = 10000;    // a run this long resets the back-off
constexpr int kMaxTriggerDepth = 16;
constexpr int64_t kPropClientWaitMs = 1000;  // for a client's whole request
constexpr size_t kMaxPropClients = 32;

int g_sigpipe[2] = {-1, -1};

// One record per signal on the self-pipe: the signal and its sender.
struct SigRecord {
  int32_t sig;
  int32_t from;
};

void on_signal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  SigRecord r{sig, info ? info->si_pid : 0};
  ssize_t ignored = write(g_sigpipe[1], &r, sizeof r);
  (void)ignored;
  errno = saved;
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

using android_host::UniqueFd;

bool write_file_atomic(const std::string& dir, const std::string& name, const std::string& value,
                       bool sync) {
  std::string tmp = dir + "/.tmp." + name;
  std::string dst = dir + "/" + name;
  {
    UniqueFd f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (f.get() < 0) return false;
    size_t off = 0;
    while (off < value.size()) {
      ssize_t n = write(f.get(), value.data() + off, value.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        unlink(tmp.c_str());
        return false;
      }
      off += static_cast<size_t>(n);
    }
    if (sync && fsync(f.get()) < 0) {
      unlink(tmp.c_str());
      return false;
    }
  }
  if (rename(tmp.c_str(), dst.c_str()) < 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A property client whose request is still arriving.
struct PropClient {
  PropClient(int fd_in, int64_t deadline) : fd(fd_in), deadline_ms(deadline) {}
  UniqueFd fd;
  prop_msg msg{};
  size_t got = 0;
  int64_t deadline_ms;
};

enum class State { kStopped, kRunning, kStopping, kRestarting };

struct Runtime {
  Service cfg;
  State state = State::kStopped;
  pid_t pid = 0;
  int64_t started_ms = 0;
  int64_t deadline_ms = 0;  // restart time (kRestarting) or SIGKILL time (kStopping)
  int64_t backoff_ms = kBackoffFirstMs;
  bool start_after_stop = false;
  uint64_t start_seq = 0;
  std::vector<std::string> extra_args;  // from "ctl.start NAME:ARGS", kept for restarts
};

class Init {
 public:
  explicit Init(const std::string& rc_path) : rc_path_(rc_path) {}

  int run() {
    // Commands entered from outside start here too.
    if (chdir("/") < 0) return 1;
    setup_dirs();
    LOGI("board-init starting, pid %d, rc %s", getpid(), rc_path_.c_str());
    if (!setup_signals()) return 1;
    load_defaults("/system/build.prop");
    load_persistent();
    Config cfg;
    if (!parse_rc_file(rc_path_, &cfg)) LOGE("cannot read %s: %s", rc_path_.c_str(), strerror(errno));
    for (const auto& e : cfg.errors) {
      LOGE("%s", e.c_str());
      fprintf(stderr, "board-init: %s\n", e.c_str());
    }
    for (auto& s : cfg.services) {
      Runtime r;
      r.cfg = s;
      if (s.user != "root") LOGI("service %s: user %s recorded, runs as root", s.name.c_str(), s.user.c_str());
      services_.push_back(r);
    }
    actions_ = cfg.actions;
    if (!setup_property_socket()) return 1;

    run_event("early-init");
    run_event("init");
    run_event("boot");
    for (auto& s : services_)
      if (!s.cfg.disabled && s.state == State::kStopped) start(s);
    booted_ = true;
    // Property triggers whose condition already holds (persistent values, boot settings).
    for (const auto& kv : std::map<std::string, std::string>(props_)) run_property_triggers(kv.first, kv.second);
    set_prop("sys.boot_completed", "1");
    UniqueFd ready(open(kReadyFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    loop();
    shutdown();
    return 0;
  }

 private:
  // ---- set-up -------------------------------------------------------------------------------
  void setup_dirs() {
    mkdir("/dev/socket", 0755);
    mkdir("/dev/log", 0755);
    mkdir(PROP_PUBLISH_DIR, 0755);
    mkdir("/data/property", 0700);
    UniqueFd log(open("/dev/log/main", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    setup_net_sysfs();
  }

  // The board's /sys is a folder of plain files; its network part is the kernel's own view of
  // the board's network namespace, so bridge and interface tools that walk /sys/class/net work.
  void setup_net_sysfs() {
    mkdir("/sys/class", 0755);
    mkdir("/sys/class/net", 0755);
    mkdir("/run/board-sysfs", 0755);
    if (mount("sysfs", "/run/board-sysfs", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
        mount("/run/board-sysfs/class/net", "/sys/class/net", nullptr, MS_BIND, nullptr) != 0)
      LOGE("cannot show the network namespace in /sys/class/net: %s", strerror(errno));
  }

  bool setup_signals() {
    if (pipe2(g_sigpipe, O_CLOEXEC | O_NONBLOCK) < 0) return false;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPWR}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
  }

  bool setup_property_socket() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, PROP_SERVICE_SOCKET, sizeof(PROP_SERVICE_SOCKET));
    unlink(PROP_SERVICE_SOCKET);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || chmod(PROP_SERVICE_SOCKET, 0660) < 0 ||
        listen(fd, 64) < 0) {
      LOGE("property service: %s", strerror(errno));
      fprintf(stderr, "board-init: property service: %s\n", strerror(errno));
      close(fd);
      return false;
    }
    prop_sock_.reset(fd);
    return true;
  }

  // "name=value" lines of the image's defaults; '#' starts a comment.
  void load_defaults(const char* path) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) return;
    char line[512];
    int no = 0;
    while (fgets(line, sizeof line, f)) {
      ++no;
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l.empty() || l[0] == '#') continue;
      size_t eq = l.find('=');
      std::string name = eq == std::string::npos ? l : l.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : l.substr(eq + 1);
      if (eq == std::string::npos || !set_prop(name, value))
        LOGE("%s:%d: bad property line (skipped)", path, no);
    }
    fclose(f);
  }

  void load_persistent() {
    DIR* d = opendir(PROP_PERSIST_DIR);
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, 8, "persist.") != 0 || !prop_name_valid(name.c_str())) continue;
      UniqueFd f(openat(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (f.get() < 0) continue;
      char buf[PROP_VALUE_MAX];
      ssize_t n = read(f.get(), buf, sizeof buf);
      if (n < 0 || n >= PROP_VALUE_MAX) {
        LOGE("persistent property %s unreadable or too long, ignored", name.c_str());
        continue;
      }
      props_[name] = std::string(buf, static_cast<size_t>(n));
      publish(name, props_[name]);
    }
    closedir(d);
  }

  // ---- properties ---------------------------------------------------------------------------
  void publish(const std::string& name, const std::string& value) {
    if (!write_file_atomic(PROP_PUBLISH_DIR, name, value, false))
      LOGE("cannot publish %s: %s", name.c_str(), strerror(errno));
  }

  // Stores, publishes and acts on one value. False when refused.
  bool set_prop(const std::string& name, const std::string& value) {
    if (!prop_name_valid(name.c_str()) || !prop_value_valid(value.c_str())) return false;
    if (name.compare(0, 4, "ctl.") == 0) return control(name.substr(4), value);
    if (name == "sys.powerctl") record_power_request(value);
    auto it = props_.find(name);
    if (name.compare(0, 3, "ro.") == 0 && it != props_.end()) return false;
    props_[name] = value;
    publish(name, value);
    if (name.compare(0, 8, "persist.") == 0 &&
        !write_file_atomic(PROP_PERSIST_DIR, name, value, true))
      LOGE("cannot keep %s: %s", name.c_str(), strerror(errno));
    // Every set counts, also of the same value: a caller may ask for a start again.
    if (booted_) run_property_triggers(name, value);
    return true;
  }

  // The host board keeps running: a power request is recorded, one line each, for whoever
  // checks it, and stays readable as the property.
  void record_power_request(const std::string& value) {
    LOGI("power request '%s' recorded", value.c_str());
    mkdir("/data/board", 0755);
    UniqueFd f(open(kPowerRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    std::string line = value + "\n";
    if (f.get() < 0 || write(f.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      LOGE("cannot record the power request: %s", strerror(errno));
  }

  // "NAME" or "NAME:ARGS"; ARGS, split at blanks, are added to the service's own arguments
  // for this start.
  bool control(const std::string& verb, const std::string& target) {
    size_t colon = target.find(':');
    std::string svc = target.substr(0, colon);
    LOGI("ctl.%s %s", verb.c_str(), target.c_str());
    Runtime* s = find(svc);
    if (s == nullptr) {
      LOGE("ctl.%s: no service '%s'", verb.c_str(), svc.c_str());
      return false;
    }
    if (verb == "start" || verb == "restart") {
      s->extra_args.clear();
      if (colon != std::string::npos) {
        std::vector<std::string> words;
        split_words(target.substr(colon + 1), &words);
        s->extra_args = words;
      }
    }
    if (verb == "start") start(*s);
    else if (verb == "stop") stop(*s);
    else if (verb == "restart") restart(*s);
    else return false;
    return true;
  }

  // Property clients are served inside init's loop without ever waiting on one of them: each
  // connection is read as its bytes arrive, and one that has not sent its whole request by its
  // deadline is dropped. A client already refused or answered is closed at once.
  void accept_clients() {
    for (;;) {
      int c = accept4(prop_sock_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      UniqueFd client(c);
      ucred cred;
      socklen_t len = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 ||
          (cred.uid != 0 && cred.uid != 1000 && cred.uid != 1001)) {
        LOGE("property request from uid %d refused", len == sizeof cred ? static_cast<int>(cred.uid) : -1);
        continue;
      }
      if (clients_.size() >= kMaxPropClients) {
        // The oldest has waited longest without sending its request.
        LOGE("property service: %zu clients waiting, the oldest dropped", clients_.size());
        clients_.erase(clients_.begin());
      }
      clients_.emplace_back(new PropClient(client.release(), now_ms() + kPropClientWaitMs));
    }
  }

  // Reads what a client has sent; true when it is done with (answered or failed).
  bool serve_client(PropClient& cl) {
    char* p = reinterpret_cast<char*>(&cl.msg);
    while (cl.got < sizeof cl.msg) {
      ssize_t n = recv(cl.fd.get(), p + cl.got, sizeof cl.msg - cl.got, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) return true;
      cl.got += static_cast<size_t>(n);
    }
    const prop_msg& msg = cl.msg;
    int32_t result = -1;
    if (msg.cmd == PROP_MSG_SETPROP && memchr(msg.name, 0, sizeof msg.name) &&
        memchr(msg.value, 0, sizeof msg.value)) {
      std::string name = msg.name;
      // Service states belong to init alone.
      if (name.compare(0, 9, "init.svc.") != 0 && set_prop(name, msg.value)) result = 0;
    }
    // Four bytes into a fresh connection's empty buffer: never blocks.
    send(cl.fd.get(), &result, sizeof result, MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  }

  // Serves the clients poll found ready and drops those past their deadline.
  void serve_clients(const std::vector<pollfd>& pfds, size_t first) {
    int64_t now = now_ms();
    std::vector<std::unique_ptr<PropClient>> kept;
    for (size_t i = 0; i < clients_.size(); ++i) {
      PropClient& cl = *clients_[i];
      bool ready = first + i < pfds.size() && pfds[first + i].fd == cl.fd.get() && pfds[first + i].revents != 0;
      if (ready && serve_client(cl)) continue;
      if (now >= cl.deadline_ms) {
        LOGE("property client sent no whole request in time, dropped");
        continue;
      }
      kept.push_back(std::move(clients_[i]));
    }
    clients_.swap(kept);
  }

  // ---- actions ------------------------------------------------------------------------------
  void run_event(const std::string& ev) {
    for (const auto& a : actions_)
      if (a.prop_name.empty() && a.trigger == ev) run_commands(a);
  }

  void run_property_triggers(const std::string& name, const std::string& value) {
    // A trigger that sets its own property again must not loop for ever.
    if (trigger_depth_ >= kMaxTriggerDepth) {
      LOGE("triggers nested too deep at %s=%s, not run", name.c_str(), value.c_str());
      return;
    }
    ++trigger_depth_;
    // Copy: a command may set properties and so run further triggers.
    std::vector<Action> matching;
    for (const auto& a : actions_)
      if (a.prop_name == name && (a.prop_value == "*" || a.prop_value == value)) matching.push_back(a);
    for (const auto& a : matching) run_commands(a);
    --trigger_depth_;
  }

  void run_commands(const Action& a) {
    for (const auto& c : a.commands) {
      const auto& w = c.args;
      if (w[0] == "setprop") {
        if (!set_prop(w[1], w[2])) LOGE("%s:%d: setprop %s refused", rc_path_.c_str(), c.line, w[1].c_str());
      } else if (w[0] == "class_start" || w[0] == "class_stop") {
        for (auto& s : services_)
          if (s.cfg.klass == w[1]) {
            if (w[0] == "class_stop") stop(s);
            else if (!s.cfg.disabled) start(s);
          }
      } else if (Runtime* s = find(w[1])) {
        s->extra_args.clear();
        if (w[0] == "start") start(*s);
        else if (w[0] == "stop") stop(*s);
        else restart(*s);
      } else {
        LOGE("%s:%d: no service '%s'", rc_path_.c_str(), c.line, w[1].c_str());
      }
    }
  }

  // ---- services -----------------------------------------------------------------------------
  Runtime* find(const std::string& name) {
    for (auto& s : services_)
      if (s.cfg.name == name) return &s;
    return nullptr;
  }

  void set_state(Runtime& s, const char* state) { set_prop("init.svc." + s.cfg.name, state); }

  void start(Runtime& s) {
    if (shutting_down_) return;
    if (s.state == State::kRunning) return;
    if (s.state == State::kStopping) {
      s.start_after_stop = true;
      return;
    }
    std::vector<char*> argv;
    for (auto& a : s.cfg.argv) argv.push_back(const_cast<char*>(a.c_str()));
    for (auto& a : s.extra_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (!s.cfg.env.count(key)) envs.push_back(kv);
    }
    for (const auto& kv : s.cfg.env) envs.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Signals stay blocked across fork until the child has dropped init's handlers, so a
    // stop sent at once never reaches init's own signal pipe from the child.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) exec_child(s, argv.data(), envp.data());
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
      LOGE("cannot fork for %s: %s", s.cfg.name.c_str(), strerror(errno));
      schedule_restart(s);
      return;
    }
    s.pid = pid;
    s.state = State::kRunning;
    s.started_ms = now_ms();
    s.start_seq = ++start_counter_;
    s.start_after_stop = false;
    LOGI("started %s, pid %d", s.cfg.name.c_str(), pid);
    set_state(s, "running");
  }

  [[noreturn]] static void exec_child(const Runtime& s, char** argv, char** envp) {
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    close(g_sigpipe[0]);
    close(g_sigpipe[1]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    if (!s.cfg.console) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
      }
    }
    execve(argv[0], argv, envp);
    __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot run %s for %s: %s", argv[0], s.cfg.name.c_str(),
                        strerror(errno));
    _exit(127);
  }

  void stop(Runtime& s) {
    s.start_after_stop = false;
    if (s.state == State::kRestarting) {
      s.state = State::kStopped;
      set_state(s, "stopped");
      return;
    }
    if (s.state != State::kRunning) return;
    kill(-s.pid, SIGTERM);
    kill(s.pid, SIGTERM);
    s.state = State::kStopping;
    s.deadline_ms = now_ms() + kStopWaitMs;
  }

  void restart(Runtime& s) {
    if (s.state == State::kRunning || s.state == State::kStopping) {
      stop(s);
      s.start_after_stop = true;
    } else {
      start(s);
    }
  }

  void schedule_restart(Runtime& s) {
    s.state = State::kRestarting;
    s.deadline_ms = now_ms() + s.backoff_ms;
    s.backoff_ms = std::min(s.backoff_ms * 2, kBackoffMaxMs);
    set_state(s, "restarting");
  }

  void reaped(pid_t pid, int status) {
    Runtime* s = nullptr;
    for (auto& r : services_)
      if (r.pid == pid && (r.state == State::kRunning || r.state == State::kStopping)) s = &r;
    if (s == nullptr) return;  // an orphan
    if (WIFSIGNALED(status))
      LOGI("service %s (pid %d) killed by signal %d", s->cfg.name.c_str(), pid, WTERMSIG(status));
    else
      LOGI("service %s (pid %d) exited with status %d", s->cfg.name.c_str(), pid, WEXITSTATUS(status));
    // Whatever the service left in its group goes with it.
    kill(-pid, SIGKILL);
    s->pid = 0;
    bool was_stopping = s->state == State::kStopping;
    if (now_ms() - s->started_ms >= kStableRunMs) s->backoff_ms = kBackoffFirstMs;
    if (shutting_down_ || s->cfg.oneshot || was_stopping) {
      s->state = State::kStopped;
      set_state(*s, "stopped");
      if (was_stopping && s->start_after_stop && !shutting_down_) start(*s);
      return;
    }
    schedule_restart(*s);
  }

  void reap_all() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) reaped(pid, status);
  }

  void timers() {
    int64_t now = now_ms();
    for (auto& s : services_) {
      if (s.state == State::kRestarting && now >= s.deadline_ms) {
        s.state = State::kStopped;
        start(s);
      } else if (s.state == State::kStopping && now >= s.deadline_ms) {
        LOGE("service %s did not stop, killed", s.cfg.name.c_str());
        kill(-s.pid, SIGKILL);
        kill(s.pid, SIGKILL);
        s.deadline_ms = now + 60000;
      }
    }
  }

  int next_timeout() {
    int64_t next = -1;
    for (const auto& s : services_)
      if (s.state == State::kRestarting || s.state == State::kStopping)
        if (next < 0 || s.deadline_ms < next) next = s.deadline_ms;
    for (const auto& cl : clients_)
      if (next < 0 || cl->deadline_ms < next) next = cl->deadline_ms;
    if (next < 0) return -1;
    return static_cast<int>(std::max<int64_t>(0, next - now_ms()));
  }

  // Reads pending signals; true when the board is to stop.
  bool drain_signals() {
    SigRecord recs[16];
    ssize_t n;
    bool stop = false;
    // Records are written whole (smaller than PIPE_BUF), so reads see whole ones.
    while ((n = read(g_sigpipe[0], recs, sizeof recs)) > 0)
      for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(SigRecord); ++i)
        if (recs[i].sig != SIGCHLD) {
          LOGI("signal %d from pid %d: stopping the board", recs[i].sig, recs[i].from);
          stop = true;
        }
    return stop;
  }

  void loop() {
    std::vector<pollfd> pfds;
    while (!stop_requested_) {
      pfds.assign({{g_sigpipe[0], POLLIN, 0}, {prop_sock_.get(), POLLIN, 0}});
      for (const auto& cl : clients_) pfds.push_back({cl->fd.get(), POLLIN, 0});
      int pr = poll(pfds.data(), pfds.size(), next_timeout());
      if (pr < 0 && errno != EINTR) break;
      if (pr < 0)
        for (auto& p : pfds) p.revents = 0;
      if (drain_signals()) stop_requested_ = true;
      reap_all();
      serve_clients(pfds, 2);
      if (pfds[1].revents & POLLIN) accept_clients();
      timers();
    }
  }

  // Waits for children until done() or the deadline, reaping as they end.
  template <class Done>
  void wait_until(int64_t deadline, Done done) {
    while (!done()) {
      reap_all();
      if (done()) return;
      int64_t left = deadline - now_ms();
      if (left <= 0) return;
      pollfd pfd{g_sigpipe[0], POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 100)));
      drain_signals();
    }
  }

  void shutdown() {
    shutting_down_ = true;
    int64_t budget_end = now_ms() + kShutdownBudgetMs;
    std::vector<Runtime*> order;
    for (auto& s : services_)
      if (s.state == State::kRunning || s.state == State::kStopping) order.push_back(&s);
    std::sort(order.begin(), order.end(), [](Runtime* a, Runtime* b) { return a->start_seq > b->start_seq; });
    for (Runtime* s : order) {
      if (s->state != State::kRunning && s->state != State::kStopping) continue;
      LOGI("stopping %s", s->cfg.name.c_str());
      kill(-s->pid, SIGTERM);
      kill(s->pid, SIGTERM);
      int64_t deadline = std::min(budget_end, now_ms() + kStopWaitMs);
      wait_until(deadline, [s] { return s->pid == 0; });
      if (s->pid != 0) {
        LOGE("service %s did not stop, killed", s->cfg.name.c_str());
        kill(-s->pid, SIGKILL);
        kill(s->pid, SIGKILL);
        wait_until(now_ms() + 1000, [s] { return s->pid == 0; });
      }
    }
    // Whatever else runs in the board (commands run from outside, orphans).
    kill(-1, SIGTERM);
    wait_until(now_ms() + 1000, [] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; });
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    unlink(kReadyFile);
    LOGI("board stopped");
  }

  std::string rc_path_;
  std::vector<Runtime> services_;
  std::vector<Action> actions_;
  std::map<std::string, std::string> props_;
  UniqueFd prop_sock_;
  std::vector<std::unique_ptr<PropClient>> clients_;  // accepted, request not yet whole
  bool booted_ = false;
  bool stop_requested_ = false;
  bool shutting_down_ = false;
  uint64_t start_counter_ = 0;
  int trigger_depth_ = 0;
};

}  // namespace
}  // namespace board_init

int main(int argc, char** argv) {
  const char* rc = argc > 1 ? argv[1] : "/init.rc";
  if (getpid() != 1) fprintf(stderr, "board-init: warning: not process 1 (pid %d)\n", getpid());
  // The standard descriptors stay valid for everything init opens later.
  for (int fd = 0; fd < 3; ++fd)
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
  // Whatever the launcher left open beyond them is init's alone: services start without it.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      int fd = atoi(e->d_name);
      if (fd >= 3 && fd != dirfd(d)) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    closedir(d);
  }
  // On the host board /proc/kmsg is a FIFO: init holds it open for the board's life, so a
  // reader blocks while it is empty (as on a board) instead of reading end of file.
  struct stat kmsg;
  if (stat("/proc/kmsg", &kmsg) == 0 && S_ISFIFO(kmsg.st_mode) &&
      open("/proc/kmsg", O_RDWR | O_NONBLOCK | O_CLOEXEC) < 0)
    fprintf(stderr, "board-init: cannot hold /proc/kmsg open: %s\n", strerror(errno));
  board_init::Init init(rc);
  return init.run();
}
