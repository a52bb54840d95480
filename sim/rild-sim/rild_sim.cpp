// rild-sim: the board's RIL daemon played for tests. Serves "rild0" with the RIL socket
// protocol, answers each request from a script, sends notices, and can delay or withhold
// answers, refuse or drop its connection. A control socket "rild-sim-ctl" scripts it and
// returns the log of requests received.
//
// Control commands, one per line; the reply's last line is "OK ..." or "ERR ..." (items as in
// rildsim/script.h):
//   answer REQ ERR ITEMS...   answer request number REQ with RIL error ERR and these data items
//   delay REQ MS              send REQ's answers MS ms late (0: at once)
//   withhold REQ 1|0          never answer REQ / answer it again
//   notice NUM ITEMS...       send notice NUM now
//   record ITEMS...           send one raw record (its length word added)
//   oversize N                send a record of N zero bytes
//   refuse 1|0                stop listening on "rild0" (connections refused) / listen again
//   drop                      close the current connection
//   log / clear               the request log ("REQ TOKEN ITEMS..." lines) / empty it
//   status                    "OK connected=0|1 accepted=N received=M"
//   reset                     default answers, listening
// A set access password request (137) that is answered as a success changes what reading it
// (136) answers, until the next reset.
//
// With --live (the default board) rild-sim plays a network as well: RADIO_POWER {1} registers
// after a short (scaled) while, with notice 1002; registration queries answer registered while
// the radio is on and the cell is in coverage; SETUP_DATA_CALL creates the call's interface
// (a veth pair in the board's network namespace, the address on the board's end) and sends
// notice 1010 with the call, DEACTIVATE_DATA_CALL removes it and sends 1010 with no call; radio
// off drops registration and the call. Live control commands:
//   live drop                 the network drops the call (1010 with no call)
//   live coverage 0|1         lose coverage (call dropped, 1002) / regain it (registers again)
//   live refuse N             refuse the next N data call set-ups
//   live dns ADDR [ADDR]      the DNS servers of the calls set up from now on
//   live status               "OK radio=0|1 registered=0|1 call=IFNAME|none setups=N"
#include <android/log.h>
#include <board/board_rt.h>
#include <cutils/sockets.h>
#include <dwp/dwp_records.h>
#include <dwp/record_stream.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <rildsim/script.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kTag = "rild-sim";
constexpr size_t kMaxCtlLine = 1 << 20;

struct Answer {
  int32_t error = 0;
  std::vector<uint8_t> data;
  int delayMs = 0;
  bool withhold = false;
};

struct Scheduled {
  int64_t dueMs;
  std::vector<uint8_t> record;  // with its length word
};

struct CtlConn {
  int fd;
  std::string in;
};

// The simulated network of the live mode.
struct Live {
  bool enabled = false;
  bool radioOn = false;
  bool coverage = true;
  bool registered = false;
  int64_t registerDueMs = -1;  // registration pending after radio on
  int refuseSetups = 0;
  int setups = 0;  // successful set-ups so far
  bool callUp = false;
  // The call the network hands out.
  std::string ifname = "rmnet0";
  std::string address = "10.64.0.2";
  std::string dns = "8.8.8.8 8.8.4.4";
  std::string gateway = "10.64.0.1";
};

struct State {
  Live live;
  int listenFd = -1;
  int ctlFd = -1;
  int rilFd = -1;
  dwp::RecordStream* rs = nullptr;
  bool refuse = false;  // not listening
  int accepted = 0;
  std::map<int32_t, Answer> script;
  std::vector<std::string> log;
  std::vector<Scheduled> scheduled;
  std::vector<CtlConn> ctl;
};

int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool peerIsRootOrSelf(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      struct pollfd pf {fd, POLLOUT, 0};
      poll(&pf, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> r(4 + body.size());
  dwp::put_be32(r.data(), static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(r.data() + 4, body.data(), body.size());
  return r;
}

void putInt(std::vector<uint8_t>* v, int32_t x) {
  uint8_t b[4];
  dwp::put_le32(b, x);
  v->insert(v->end(), b, b + 4);
}

void resetScript(State* s) {
  s->script.clear();
  for (int32_t req = 1; req < 400; ++req) {
    const char* items = rildsim::defaultAnswer(req);
    if (rildsim::requestLayout(req) == rildsim::Layout::kUnknown) continue;
    Answer a;
    std::string err;
    rildsim::encodeItems(rildsim::splitWords(items), 0, &a.data, &err);
    s->script[req] = a;
  }
}

void dropRil(State* s) {
  if (s->rilFd < 0) return;
  dwp::record_stream_free(s->rs);
  s->rs = nullptr;
  ::close(s->rilFd);
  s->rilFd = -1;
  s->scheduled.clear();
}

// A set access password (137, one string) becomes what reading it (136) answers from then on.
void rememberAccessPassword(State* s, const std::string& line) {
  std::vector<std::string> w = rildsim::splitWords(line);
  std::vector<std::string> item{w.size() > 2 && w[2].rfind("s:", 0) == 0 ? w[2] : "s:"};
  std::vector<uint8_t> data;
  std::string err;
  if (rildsim::encodeItems(item, 0, &data, &err)) s->script[136].data = data;
}

// ---- live mode ----

constexpr uint32_t kRegisterDelayMs = 1500;  // radio on to registered, scaled
constexpr int32_t kRilGenericFailure = 2;

// Runs a program with its arguments (no shell); true when it exits 0.
bool runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The network's end of the call's veth pair.
std::string peerName(const Live& l) { return ("pdn-" + l.ifname).substr(0, 15); }

void removeCallLink(const Live& l) { runProgram({"ip", "link", "del", l.ifname}); }

bool createCallLink(const Live& l) {
  removeCallLink(l);  // a link left by an earlier run
  bool ok = runProgram({"ip", "link", "add", l.ifname, "type", "veth", "peer", "name",
                        peerName(l)}) &&
            runProgram({"ip", "addr", "add", l.address + "/32", "dev", l.ifname}) &&
            runProgram({"ip", "link", "set", peerName(l), "up"}) &&
            runProgram({"ip", "link", "set", l.ifname, "up"});
  if (!ok) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot create the data call link %s",
                        l.ifname.c_str());
    removeCallLink(l);
  }
  return ok;
}

// Data call list data: version, count and the call's entry when it is up.
std::vector<uint8_t> callList(const Live& l) {
  std::string items = "i:11 i:0";
  if (l.callUp) {
    items = "i:11 i:1 i:0 i:-1 i:1 i:2 i:0 s:IPV4V6 s:" + rildsim::escapeText(l.ifname) +
            " s: s:" + rildsim::escapeText(l.address) + " s:" + rildsim::escapeText(l.dns) +
            " s:" + rildsim::escapeText(l.gateway);
  }
  std::vector<uint8_t> data;
  std::string err;
  rildsim::encodeItems(rildsim::splitWords(items), 0, &data, &err);
  return data;
}

void scheduleNotice(State* s, int32_t number, const std::vector<uint8_t>& data) {
  if (s->rilFd < 0) return;
  std::vector<uint8_t> body;
  putInt(&body, 1);  // unsolicited
  putInt(&body, number);
  body.insert(body.end(), data.begin(), data.end());
  s->scheduled.push_back(Scheduled{nowMs(), frame(body)});
}

// The network ends the call: its link goes and the RIL tells with 1010.
void dropCall(State* s) {
  if (!s->live.callUp) return;
  removeCallLink(s->live);
  s->live.callUp = false;
  __android_log_print(ANDROID_LOG_INFO, kTag, "data call %s down", s->live.ifname.c_str());
  scheduleNotice(s, 1010, callList(s->live));
}

void deregister(State* s) {
  s->live.registerDueMs = -1;
  dropCall(s);
  if (!s->live.registered) return;
  s->live.registered = false;
  __android_log_print(ANDROID_LOG_INFO, kTag, "network lost");
  scheduleNotice(s, 1002, {});
}

void scheduleRegistration(State* s) {
  Live& l = s->live;
  if (l.radioOn && l.coverage && !l.registered && l.registerDueMs < 0)
    l.registerDueMs = nowMs() + board::scaled_ms(kRegisterDelayMs);
}

void registerIfDue(State* s) {
  Live& l = s->live;
  if (l.registerDueMs < 0 || nowMs() < l.registerDueMs) return;
  l.registerDueMs = -1;
  l.registered = true;
  __android_log_print(ANDROID_LOG_INFO, kTag, "registered on the network");
  scheduleNotice(s, 1002, {});
}

// Answers the requests the live network owns; false for the others (scripted answers).
bool liveAnswer(State* s, int32_t req, const uint8_t* data, size_t len, int32_t* error,
                std::vector<uint8_t>* answer, std::vector<uint8_t>* notice) {
  Live& l = s->live;
  *error = 0;
  answer->clear();
  notice->clear();
  switch (req) {
    case 23: {  // RADIO_POWER {count, on}
      if (len < 16 || static_cast<int32_t>(dwp::get_le32(data + 8)) < 1) {
        *error = kRilGenericFailure;
        return true;
      }
      bool on = dwp::get_le32(data + 12) != 0;
      if (on) {
        l.radioOn = true;
        scheduleRegistration(s);
      } else {
        l.radioOn = false;
        deregister(s);
      }
      return true;
    }
    case 20: {  // VOICE_REGISTRATION_STATE
      std::string err;
      rildsim::encodeItems(rildsim::splitWords(l.registered ? "i:4 s:1 s: s: s:14"
                                                            : "i:4 s:0 s: s: s:0"),
                           0, answer, &err);
      return true;
    }
    case 27:  // SETUP_DATA_CALL
      if (l.refuseSetups > 0 || !l.registered) {
        if (l.refuseSetups > 0) --l.refuseSetups;
        *error = kRilGenericFailure;
        return true;
      }
      if (!l.callUp) {
        if (!createCallLink(l)) {
          *error = kRilGenericFailure;
          return true;
        }
        l.callUp = true;
        ++l.setups;
        __android_log_print(ANDROID_LOG_INFO, kTag, "data call %s up", l.ifname.c_str());
      }
      *answer = callList(l);
      *notice = *answer;
      return true;
    case 41:  // DEACTIVATE_DATA_CALL
      if (l.callUp) {
        removeCallLink(l);
        l.callUp = false;
        *notice = callList(l);
      }
      return true;
    case 57:  // DATA_CALL_LIST
      *answer = callList(l);
      return true;
    default:
      return false;
  }
}

std::string liveCommand(State* s, const std::vector<std::string>& w) {
  Live& l = s->live;
  if (!l.enabled) return "ERR not in live mode";
  const std::string sub = w.size() > 1 ? w[1] : "";
  auto arg = [&](int32_t* v) {
    if (w.size() != 3 || w[2].empty()) return false;
    char* end = nullptr;
    long x = std::strtol(w[2].c_str(), &end, 10);
    if (*end != '\0' || x < 0 || x > 1000000) return false;
    *v = static_cast<int32_t>(x);
    return true;
  };
  int32_t v = 0;
  if (sub == "drop" && w.size() == 2) {
    dropCall(s);
    return "OK";
  }
  if (sub == "coverage" && arg(&v) && v <= 1) {
    l.coverage = v != 0;
    if (l.coverage) scheduleRegistration(s);
    else deregister(s);
    return "OK";
  }
  if (sub == "refuse" && arg(&v)) {
    l.refuseSetups = v;
    return "OK";
  }
  if (sub == "dns" && (w.size() == 3 || w.size() == 4)) {
    l.dns = w[2] + (w.size() == 4 ? " " + w[3] : "");
    return "OK";
  }
  if (sub == "status" && w.size() == 2) {
    return "OK radio=" + std::to_string(l.radioOn ? 1 : 0) +
           " registered=" + std::to_string(l.registered ? 1 : 0) +
           " call=" + (l.callUp ? l.ifname : std::string("none")) +
           " setups=" + std::to_string(l.setups);
  }
  return "ERR usage: live drop | live coverage 0|1 | live refuse N | live dns ADDR [ADDR] | "
         "live status";
}

void handleRequest(State* s, const uint8_t* data, size_t len) {
  int32_t req = 0;
  int32_t token = 0;
  bool ok = false;
  std::string line = rildsim::decodeRequest(data, len, &req, &token, &ok);
  s->log.push_back(line);
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "request %d token %d%s", req, token,
                      ok ? "" : " (not decoded)");
  if (req < 0) return;
  std::vector<uint8_t> body;
  putInt(&body, 0);  // solicited
  putInt(&body, token);
  std::vector<uint8_t> notice;
  auto it = s->script.find(req);
  int32_t liveError = 0;
  std::vector<uint8_t> liveData;
  if (s->live.enabled && ok && liveAnswer(s, req, data, len, &liveError, &liveData, &notice)) {
    putInt(&body, liveError);
    body.insert(body.end(), liveData.begin(), liveData.end());
  } else if (it == s->script.end() || !ok) {
    putInt(&body, it == s->script.end() ? 6 : 2);  // not supported / generic failure
  } else {
    if (it->second.withhold) return;
    if (req == 137 && it->second.error == 0) rememberAccessPassword(s, line);
    putInt(&body, it->second.error);
    body.insert(body.end(), it->second.data.begin(), it->second.data.end());
  }
  int delay = it != s->script.end() ? it->second.delayMs : 0;
  s->scheduled.push_back(Scheduled{nowMs() + delay, frame(body)});
  // A platform RIL tells of a new or ended call after its answer.
  if (!notice.empty()) {
    std::vector<uint8_t> n;
    putInt(&n, 1);
    putInt(&n, 1010);
    n.insert(n.end(), notice.begin(), notice.end());
    s->scheduled.push_back(Scheduled{nowMs() + delay, frame(n)});
  }
}

std::string runCommand(State* s, const std::string& line) {
  std::vector<std::string> w = rildsim::splitWords(line);
  if (w.empty()) return "ERR empty";
  const std::string& cmd = w[0];
  auto num = [&](size_t i, int32_t* v) {
    if (i >= w.size()) return false;
    char* end = nullptr;
    long x = std::strtol(w[i].c_str(), &end, 10);
    if (*end != '\0' || w[i].empty()) return false;
    *v = static_cast<int32_t>(x);
    return true;
  };
  int32_t a = 0;
  int32_t b = 0;
  std::string err;
  if (cmd == "answer") {
    if (!num(1, &a) || !num(2, &b)) return "ERR usage: answer REQ ERR ITEMS...";
    Answer ans = s->script[a];
    ans.error = b;
    ans.data.clear();
    if (!rildsim::encodeItems(w, 3, &ans.data, &err)) return "ERR " + err;
    s->script[a] = ans;
    return "OK";
  }
  if (cmd == "delay" || cmd == "withhold") {
    if (!num(1, &a) || !num(2, &b)) return "ERR usage: " + cmd + " REQ VALUE";
    auto& ans = s->script[a];
    if (cmd == "delay") ans.delayMs = b < 0 ? 0 : b;
    else ans.withhold = b != 0;
    return "OK";
  }
  if (cmd == "notice") {
    if (!num(1, &a)) return "ERR usage: notice NUM ITEMS...";
    std::vector<uint8_t> body;
    putInt(&body, 1);
    putInt(&body, a);
    if (!rildsim::encodeItems(w, 2, &body, &err)) return "ERR " + err;
    if (s->rilFd < 0) return "ERR not connected";
    s->scheduled.push_back(Scheduled{nowMs(), frame(body)});
    return "OK";
  }
  if (cmd == "record") {  // a raw record body, framed with its length
    std::vector<uint8_t> body;
    if (!rildsim::encodeItems(w, 1, &body, &err)) return "ERR " + err;
    if (s->rilFd < 0) return "ERR not connected";
    s->scheduled.push_back(Scheduled{nowMs(), frame(body)});
    return "OK";
  }
  if (cmd == "oversize") {  // a record of N zero bytes
    if (!num(1, &a) || a < 0 || a > (1 << 20)) return "ERR usage: oversize N";
    if (s->rilFd < 0) return "ERR not connected";
    s->scheduled.push_back(Scheduled{nowMs(), frame(std::vector<uint8_t>(a, 0))});
    return "OK";
  }
  if (cmd == "refuse") {  // 1: stop listening, so connections are refused; 0: listen again
    if (!num(1, &a)) return "ERR usage: refuse 0|1";
    s->refuse = a != 0;
    if (s->refuse && s->listenFd >= 0) {
      ::close(s->listenFd);
      ::unlink("/dev/socket/rild0");
      s->listenFd = -1;
    } else if (!s->refuse && s->listenFd < 0) {
      s->listenFd = socket_local_server("rild0", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
      if (s->listenFd < 0) return "ERR cannot listen: " + std::string(std::strerror(errno));
    }
    return "OK";
  }
  if (cmd == "live") return liveCommand(s, w);
  if (cmd == "drop") {
    dropRil(s);
    return "OK";
  }
  if (cmd == "clear") {
    s->log.clear();
    return "OK";
  }
  if (cmd == "reset") {
    resetScript(s);
    return runCommand(s, "refuse 0");
  }
  if (cmd == "status") {
    return "OK connected=" + std::to_string(s->rilFd >= 0 ? 1 : 0) +
           " accepted=" + std::to_string(s->accepted) +
           " received=" + std::to_string(s->log.size());
  }
  if (cmd == "log") {
    std::string out;
    for (const auto& l : s->log) out += l + "\n";
    return out + "OK " + std::to_string(s->log.size());
  }
  return "ERR unknown command " + cmd;
}

void serviceCtl(State* s, CtlConn* c, bool* closeIt) {
  char buf[4096];
  ssize_t n = ::read(c->fd, buf, sizeof(buf));
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    *closeIt = true;
    return;
  }
  c->in.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = c->in.find('\n')) != std::string::npos) {
    std::string line = c->in.substr(0, nl);
    c->in.erase(0, nl + 1);
    std::string reply = runCommand(s, line) + "\n";
    if (!writeAll(c->fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size())) {
      *closeIt = true;
      return;
    }
  }
  if (c->in.size() > kMaxCtlLine) *closeIt = true;
}

void acceptRil(State* s) {
  int fd = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (!peerIsRootOrSelf(fd)) {
    ::close(fd);
    return;
  }
  dropRil(s);
  s->rilFd = fd;
  s->rs = dwp::record_stream_new(fd, dwp::kMaxRecordLen);
  ++s->accepted;
  __android_log_print(ANDROID_LOG_INFO, kTag, "client connected fd=%d", fd);
}

void readRil(State* s) {
  for (;;) {
    void* rec = nullptr;
    size_t len = 0;
    int rc = dwp::record_stream_get_next(s->rs, &rec, &len);
    if (rc == 0 && rec != nullptr) {
      handleRequest(s, static_cast<const uint8_t*>(rec), len);
      continue;
    }
    if (rc < 0 && (errno == EAGAIN || errno == EINTR)) return;
    __android_log_print(ANDROID_LOG_INFO, kTag, "client gone (%s)",
                        rc == 0 ? "end of stream" : std::strerror(errno));
    dropRil(s);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  board::keep_std_fds_open();
  signal(SIGPIPE, SIG_IGN);
  State s;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--live") == 0) {
      s.live.enabled = true;
    } else {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "unknown option %s", argv[i]);
      return 2;
    }
  }
  resetScript(&s);
  s.listenFd = socket_local_server("rild0", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  s.ctlFd = socket_local_server(rildsim::kCtlSocketName, ANDROID_SOCKET_NAMESPACE_RESERVED,
                                SOCK_STREAM);
  if (s.listenFd < 0 || s.ctlFd < 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot open sockets: %s", std::strerror(errno));
    return 1;
  }
  __android_log_print(ANDROID_LOG_INFO, kTag, "serving rild0");
  for (;;) {
    std::vector<struct pollfd> fds;
    fds.push_back({s.listenFd, s.listenFd >= 0 ? static_cast<short>(POLLIN) : static_cast<short>(0), 0});
    fds.push_back({s.ctlFd, POLLIN, 0});
    if (s.rilFd >= 0) fds.push_back({s.rilFd, POLLIN, 0});
    size_t ctlBase = fds.size();
    for (const auto& c : s.ctl) fds.push_back({c.fd, POLLIN, 0});

    int timeout = -1;
    int64_t now = nowMs();
    if (s.live.registerDueMs >= 0) timeout = static_cast<int>(std::max<int64_t>(0, s.live.registerDueMs - now));
    for (const auto& sc : s.scheduled) {
      int64_t d = sc.dueMs - now;
      if (d < 0) d = 0;
      if (timeout < 0 || d < timeout) timeout = static_cast<int>(d);
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "poll: %s", std::strerror(errno));
      return 1;
    }

    registerIfDue(&s);
    // Due answers and notices, in the order they were scheduled.
    now = nowMs();
    for (size_t i = 0; i < s.scheduled.size();) {
      if (s.scheduled[i].dueMs <= now && s.rilFd >= 0) {
        std::vector<uint8_t> r = std::move(s.scheduled[i].record);
        s.scheduled.erase(s.scheduled.begin() + static_cast<long>(i));
        if (!writeAll(s.rilFd, r.data(), r.size())) {
          dropRil(&s);
          break;
        }
      } else {
        ++i;
      }
    }
    if (n <= 0) continue;

    if (s.listenFd >= 0 && (fds[0].revents & POLLIN)) acceptRil(&s);
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(s.ctlFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        if (peerIsRootOrSelf(c)) s.ctl.push_back(CtlConn{c, {}});
        else ::close(c);
      }
    }
    if (ctlBase == 3 && s.rilFd == fds[2].fd && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
      readRil(&s);
    std::vector<CtlConn> keep;
    // Connections accepted above have no poll entry yet.
    for (size_t i = 0; i < s.ctl.size(); ++i) {
      bool closeIt = false;
      if (ctlBase + i < fds.size() && fds[ctlBase + i].revents & (POLLIN | POLLHUP | POLLERR)) serviceCtl(&s, &s.ctl[i], &closeIt);
      if (closeIt) ::close(s.ctl[i].fd);
      else keep.push_back(s.ctl[i]);
    }
    s.ctl.swap(keep);
  }
}
