// modem-sim: the modem processor of the host board. Owns the modem side of the ports (the
// modem device and the transfer ports as linked pseudo-terminals), the link socket of the
// modem-access and telephony libraries, the shared state page and the NV cache, answers AT
// commands from its table, and takes scripted faults and events on its control socket.
//
//   modem-sim [-d DEVICE] [-t TABLE] [-p PORT,PORT...]
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "at_table.h"
#include "board/board_rt.h"
#include "control.h"
#include "log_side.h"
#include "support/pub_pty.h"
#include "tavd/at_log_mask.h"
#include "tav/msim_link.h"
#include "tav/tav_man.h"
#include "tav/tav_mdm.h"
#include "tel/tel_api.h"

namespace msim_sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTag = "modem-sim";
constexpr const char* kDefaultTable = "/system/etc/modem-sim/at_table.txt";
constexpr const char* kDefaultPorts = "/dev/bridge0,/dev/bridge2";
constexpr const char* kDefaultAnswer = "\r\nERROR\r\n";
constexpr size_t kLogMax = 20000;
constexpr size_t kRxMax = 65536;
constexpr int kIdlePortMs = 200;

void log_line(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Everything goes to the Android log; warnings and errors also go to stderr, so they show up when
// modem-sim is run from a shell.
void log_line(int prio, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  __android_log_write(prio, kTag, text);
  if (prio >= ANDROID_LOG_WARN) fprintf(stderr, "modem-sim: %s\n", text);
}

// What one channel (a link client or a port) needs to answer its lines as a modem does.
struct Answering {
  std::string prompted;          // command whose text prompt is open ("" when none)
  Clock::time_point last_due{};  // due time of the channel's latest queued answer
};

// Queued answers name a client by `id`, not by descriptor: the kernel may give a closed
// descriptor's number to the next connection, which would then receive an answer meant for the old
// one.
struct LinkClient {
  int id = 0;
  int fd = -1;
  bool hello = false;
  std::string kind;
  uint32_t phone = 0;
  uint32_t channel = 0;
  std::string rx;  // bytes of an unfinished line (asynchronous sends)
  Answering answering;
};

// Input and replies are both buffered. While `waiting` is set no further command is run, and a
// `closing` client is kept until its replies are written and its wait is over.
struct CtlClient {
  int fd = -1;
  std::string in;
  std::string out;
  bool waiting = false;
  std::string wait_text;
  Clock::time_point wait_until{};
  bool closing = false;
};

// A port whose pseudo-terminal could not be made stays in the list with m_ptm_fd -1; the loop
// skips it and a hang-up command tries again. An idle_until at the clock's zero value means the
// port is watched normally.
struct Port {
  std::string path;
  bool data_port = false;  // the production-test data port: frames besides AT lines
  pub_pty_st pty{};
  std::string rx;
  Answering answering;
  Clock::time_point idle_until{};  // no client: looked at again after this
};

enum class FaultKind { kDelay, kDrop, kSplit };
struct Fault {
  FaultKind kind;
  std::string pattern;
  uint32_t value;      // delay ms, split bytes
  uint32_t remaining;  // drop: answers still to drop, 0 = always
};

// One packet or port write to come. The receiver is looked up only when it is due, so closing a
// client or hanging up a port in between leaves no stale pointer here.
struct Outgoing {
  Clock::time_point due;
  int client_id;  // link client, or -1 for a port
  std::string port_path;
  msim::Header head;
  std::string payload;
};

struct LogEntry {
  uint64_t seq;
  std::string line;
};

struct Sim {
  std::string device = TP_MAN_DEFAULT_MODEM_DEVICE;
  std::string table_path = kDefaultTable;
  std::vector<std::string> port_paths;
  std::vector<Rule> table;
  std::vector<std::string> table_errors;
  std::vector<Rule> overrides;
  std::vector<Fault> faults;
  // Switched by the `flag` command. While true, handle_at logs what arrives on that channel but
  // gives no answer.
  std::map<std::string, bool> data_mode;  // "phone/channel" -> data state
  int link_fd = -1;
  int ctl_fd = -1;
  int sig_fd = -1;
  int next_client_id = 1;
  std::map<int, LinkClient> links;  // by id
  std::vector<CtlClient> ctls;
  std::vector<Port> ports;
  std::deque<Outgoing> outgoing;  // kept sorted by due time
  std::deque<LogEntry> log;
  std::string data_port;                     // -f: the production-test data port
  std::map<uint8_t, std::string> frame_answers;  // by command id
  uint64_t log_seq = 0;
  msim::State* state = nullptr;
  uint8_t* nv = nullptr;
  bool running = true;
};

Sim g;

// Asks the kernel for the user id of the connecting process, which that process cannot choose
// freely. Only 0, 1000 and 1001 are let in; a failed query counts as a refusal.
bool peer_allowed(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == 1000 || cred.uid == 1001;
}

// Any board process may read the log through the control socket: the parameters of a
// command carrying a credential are kept masked.
void add_log(const std::string& line) {
  // Numbers start at 1 and go on after `log clear`, so a reader can tell new entries from old.
  // Past 20000 entries the oldest is dropped. `wait` searches this masked text, not the raw line.
  g.log.push_back({++g.log_seq, atiext_log_text(line.data(), line.size())});
  if (g.log.size() > kLogMax) g.log.pop_front();
}

std::string key_of(uint32_t phone, uint32_t channel) {
  return std::to_string(phone) + "/" + std::to_string(channel);
}

// ---- answers -----------------------------------------------------------------------------

std::string answer_for(const std::string& command) {
  // Answers given with `set` are looked at first, so they win over the table. A command that
  // matches neither is answered with ERROR.
  if (const Rule* r = find_rule(g.overrides, command)) return r->response;
  if (const Rule* r = find_rule(g.table, command)) return r->response;
  return kDefaultAnswer;
}

// What the matching faults add up to for one answer.
struct Plan {
  bool drop = false;
  uint32_t delay_ms = 0;
  uint32_t split = 0;  // 0 = one piece
};

// All matching faults take effect together: the longest delay and the smallest chunk win, and one
// drop is enough. Delays of 100 and 300 ms give 300.
void apply_faults(const std::string& command, Plan* plan) {
  for (auto it = g.faults.begin(); it != g.faults.end();) {
    if (!pattern_matches(it->pattern, command)) {
      ++it;
      continue;
    }
    switch (it->kind) {
      case FaultKind::kDelay:
        plan->delay_ms = std::max(plan->delay_ms, it->value);
        break;
      case FaultKind::kSplit:
        plan->split = plan->split == 0 ? it->value : std::min(plan->split, it->value);
        break;
      case FaultKind::kDrop:
        plan->drop = true;
        // A drop with COUNT 2 goes from 2 to 1 on the first match and is removed on the second, so
        // the third command is answered. A count of 0 is not touched and drops for ever.
        if (it->remaining > 0 && --it->remaining == 0) {
          it = g.faults.erase(it);
          continue;
        }
        break;
    }
    ++it;
  }
}

// upper_bound puts an entry after those with the same due time. The chunks of a split answer share
// one time and rely on this to leave in order.
void queue_out(Outgoing out) {
  auto pos = std::upper_bound(g.outgoing.begin(), g.outgoing.end(), out.due,
                              [](Clock::time_point t, const Outgoing& o) { return t < o.due; });
  g.outgoing.insert(pos, std::move(out));
}

// Queues an answer to a link client (in chunks) or a port. A channel's answers leave in the
// order of its commands: one that is delayed holds back those queued after it.
void send_answer(int client_id, const std::string& port_path, const msim::Header& request,
                 const std::string& answer, const Plan& plan, Answering* answering) {
  // After an answer delayed by 500 ms, one queued 100 ms later without delay gets the same due
  // time and so follows it. Without last_due it would overtake the first.
  const Clock::time_point due =
      std::max(Clock::now() + std::chrono::milliseconds(plan.delay_ms), answering->last_due);
  answering->last_due = due;
  const size_t piece = plan.split > 0 ? plan.split : answer.size();
  size_t off = 0;
  // Runs at least once, so an empty answer still sends one packet with the last flag. Ten bytes
  // split by 4 leave as 4, 4 and 2, and only the third carries the flag.
  do {
    Outgoing out;
    out.due = due;
    out.client_id = client_id;
    out.port_path = port_path;
    out.head = msim::Header{};
    out.head.type = msim::kAtRsp;
    out.head.phone = request.phone;
    out.head.channel = request.channel;
    out.head.op_id = request.op_id;
    out.payload = answer.substr(off, piece);
    off += piece;
    if (off >= answer.size()) out.head.flags = msim::kFlagLast;
    queue_out(std::move(out));
  } while (off < answer.size());
}

// How a line shows in the log: a text line as it came (Ctrl-Z included), else its command.
std::string shown_line(const std::string& line, const std::string& command) {
  if (line.empty() || line.back() != kCtrlZ) return command;
  size_t from = 0;
  while (from < line.size() && line[from] == '\n') from++;
  return line.substr(from);
}

// The answer to one received line; a prompting answer opens the channel's text prompt.
std::string answer_line(const std::string& command, Answering* answering) {
  std::string answer = answer_for(command);
  if (opens_text_prompt(answer)) answering->prompted = command;
  return answer;
}

// Handles one packet of AT bytes. A synchronous packet stands alone and gets a single answer for
// all its lines; asynchronous bytes are collected in c.rx until a line is complete, and each line
// is answered on its own.
void handle_at(LinkClient& c, const msim::Header& h, const std::vector<uint8_t>& payload) {
  const bool sync = (h.flags & msim::kFlagSync) != 0;
  const std::string bytes(payload.begin(), payload.end());
  const std::string mode_key = key_of(c.phone, h.channel);
  char head[96];
  snprintf(head, sizeof(head), "phone=%u chl=%u op=%u %s ", c.phone, h.channel, h.op_id,
           sync ? "cmd" : "data");
  // In data state the bytes are not parsed, so they neither get an answer nor use up a scripted
  // drop.
  if (g.data_mode[mode_key]) {
    add_log(std::string(head) + "(data state) " + escape(bytes));
    return;
  }
  std::vector<std::string> lines;
  if (sync) {
    std::string buf = bytes;
    lines = take_lines(&buf, true, kRxMax);
  } else {
    c.rx += bytes;
    lines = take_lines(&c.rx, false, kRxMax);
  }
  std::string combined;
  Plan plan;
  bool any = false;
  for (const std::string& line : lines) {
    const std::string command = line_command(line, &c.answering.prompted);
    if (command.empty()) continue;
    add_log(std::string(head) + escape(shown_line(line, command)));
    any = true;
    Plan one;
    apply_faults(command, &one);
    const std::string answer = answer_line(command, &c.answering);
    if (sync) {
      // The lines of a synchronous packet share one answer, so their faults are merged by the same
      // rules as in apply_faults: a drop on one line withholds the whole answer.
      plan.drop = plan.drop || one.drop;
      plan.delay_ms = std::max(plan.delay_ms, one.delay_ms);
      if (one.split > 0) plan.split = plan.split == 0 ? one.split : std::min(plan.split, one.split);
      combined += answer;
    } else if (!one.drop) {
      send_answer(c.id, "", h, answer, one, &c.answering);
    }
  }
  if (sync && any && !plan.drop) send_answer(c.id, "", h, combined, plan, &c.answering);
  // A synchronous packet without any command still gets an answer, the default ERROR, so the
  // caller is not left waiting.
  if (sync && !any) send_answer(c.id, "", h, kDefaultAnswer, plan, &c.answering);
}

// The port counterpart of handle_at. There is no link header to answer, so an empty one is passed,
// and client id -1 makes flush_outgoing look the port up by its path.
void handle_port_line(Port& p, const std::string& line) {
  const std::string command = line_command(line, &p.answering.prompted);
  if (command.empty()) return;
  add_log("port=" + p.path + " " + escape(shown_line(line, command)));
  Plan plan;
  apply_faults(command, &plan);
  if (plan.drop) return;
  send_answer(-1, p.path, msim::Header{}, answer_line(command, &p.answering), plan, &p.answering);
}

// ---- state page, NV cache, sockets, ports ------------------------------------------------

// Nodes are open to root and the radio group (files 0660, group radio where it can be set).
constexpr gid_t kRadioGid = 1001;

// Passing -1 as the user leaves the owner unchanged. The explicit chmod is needed because the mode
// given to open is cut down by the umask.
void give_to_radio_group(const std::string& path, mode_t mode) {
  chmod(path.c_str(), mode);
  if (chown(path.c_str(), static_cast<uid_t>(-1), kRadioGid) != 0) {
    // Without the privilege, or without that group in the user namespace, root keeps it.
  }
}

// A directory left from an earlier run is taken over as it is. The mode is set again because mkdir
// applies the umask.
bool make_dir() {
  const std::string& d = msim::dir();
  if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
    log_line(ANDROID_LOG_ERROR, "mkdir %s: %s", d.c_str(), strerror(errno));
    return false;
  }
  chmod(d.c_str(), 0755);
  return true;
}

// An existing page is reused in place rather than replaced, so processes that already have it
// mapped see the new run's values. The status, the fail mask and the pid are set anew; the reset
// counter is left alone.
bool map_state() {
  const std::string path = msim::node("state");
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool fresh = false;
  std::string tmp;
  if (fd < 0) {
    // Built completely under a temporary name, so a reader never sees a half page.
    tmp = path + ".tmp";
    fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0 || ftruncate(fd, sizeof(msim::State)) != 0) {
      log_line(ANDROID_LOG_ERROR, "state page %s: %s", tmp.c_str(), strerror(errno));
      if (fd >= 0) close(fd);
      return false;
    }
    fresh = true;
  } else {
    struct stat st;
    // A shorter page from before is grown to the present size. Touching a mapping beyond the end
    // of its file would raise SIGBUS.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(msim::State))) {
      if (ftruncate(fd, sizeof(msim::State)) != 0) {
        close(fd);
        return false;
      }
    }
  }
  give_to_radio_group(fresh ? tmp : path, 0660);
  void* p = mmap(nullptr, sizeof(msim::State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (p == MAP_FAILED) return false;
  g.state = static_cast<msim::State*>(p);
  g.state->version = 1;
  g.state->modem_status.store(TAV_MODEM_STATUS_READY);
  g.state->fail_mask.store(0);
  g.state->pid.store(static_cast<uint32_t>(getpid()));
  g.state->magic = msim::kMagic;
  // Only now does the page get its real name. The rename is atomic, so another process finds
  // either no page or a filled one.
  if (fresh && rename(tmp.c_str(), path.c_str()) != 0) {
    log_line(ANDROID_LOG_ERROR, "state page rename: %s", strerror(errno));
    return false;
  }
  return true;
}

bool map_nv() {
  const std::string path = msim::node("nvcache");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    log_line(ANDROID_LOG_ERROR, "NV cache %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  struct stat st;
  // An existing cache keeps its content (a restarted modem-sim must not take it from tavd).
  if (fstat(fd, &st) != 0 ||
      (st.st_size < static_cast<off_t>(TAV_NV_CACHE_SIZE) && ftruncate(fd, TAV_NV_CACHE_SIZE) != 0)) {
    close(fd);
    return false;
  }
  give_to_radio_group(path, 0660);
  // Shared mapping: nv-write changes are seen at once by other processes that map the file, and
  // nv-read sees theirs.
  void* p = mmap(nullptr, TAV_NV_CACHE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  g.nv = static_cast<uint8_t*>(p);
  return true;
}

// Makes a listening socket at a node path, or returns -1. It is non-blocking because
// accept_allowed accepts until nothing is left.
int listen_on(const char* name, int type) {
  const std::string path = msim::node(name);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has to hold the path and its closing zero byte, so a path as long as the array is
  // already too long.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A socket file left by an earlier run would make bind fail with EADDRINUSE, even with no
  // process listening on it.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
      chmod(path.c_str(), 0660) != 0 || listen(fd, 32) != 0) {
    log_line(ANDROID_LOG_ERROR, "socket %s: %s", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  give_to_radio_group(path, 0660);
  return fd;
}

// Starts the port afresh: half a line, an open prompt and the idle time of the previous
// pseudo-terminal are all forgotten.
bool open_port(Port& p) {
  memset(&p.pty, 0, sizeof(p.pty));
  // The memset leaves 0 here, which is a valid descriptor; -1 is the mark for a port that is not
  // open.
  p.pty.m_ptm_fd = -1;
  p.pty.is_nonblock_mode = 1;
  p.rx.clear();
  p.answering = Answering{};
  p.idle_until = Clock::time_point{};
  if (pub_pty_set_mapping_name(&p.pty, p.path.c_str()) != ERR_NONE ||
      pub_pty_open(&p.pty) != ERR_NONE) {
    log_line(ANDROID_LOG_ERROR, "port %s: cannot make its pseudo-terminal", p.path.c_str());
    p.pty.m_ptm_fd = -1;
    return false;
  }
  fcntl(p.pty.m_ptm_fd, F_SETFD, FD_CLOEXEC);
  return true;
}

Port* port_of(const std::string& path) {
  auto it = std::find_if(g.ports.begin(), g.ports.end(), [&](const Port& p) { return p.path == path; });
  return it == g.ports.end() ? nullptr : &*it;
}

void hangup_port(Port& p) {
  if (p.pty.m_ptm_fd >= 0) pub_pty_close(&p.pty);
  open_port(p);
}

// Loads a table file and replaces the rules in use. An unreadable file leaves the current table
// alone; a file with bad lines still takes effect with the good ones. *errors gets the complaints
// and *rules the number of rules then in use.
void load_table(const std::string& path, std::vector<std::string>* errors, size_t* rules) {
  std::ifstream f(path);
  errors->clear();
  if (!f) {
    errors->push_back("cannot read " + path);
    *rules = g.table.size();
    return;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  TableParse parsed = parse_table(ss.str());
  for (const std::string& e : parsed.errors) {
    log_line(ANDROID_LOG_WARN, "table %s: %s (line skipped)", path.c_str(), e.c_str());
  }
  *errors = parsed.errors;
  g.table = std::move(parsed.rules);
  g.table_path = path;
  *rules = g.table.size();
}

// ---- link clients ------------------------------------------------------------------------

void close_link(int id) {
  auto it = g.links.find(id);
  if (it == g.links.end()) return;
  close(it->second.fd);
  g.links.erase(it);
}

// Finds a telephony client whose hello was accepted; "mdm" clients and connections before their
// hello are passed over.
LinkClient* link_of(uint32_t phone, uint32_t channel) {
  for (auto& kv : g.links) {
    if (kv.second.hello && kv.second.kind == "tel" && kv.second.phone == phone &&
        kv.second.channel == channel) {
      return &kv.second;
    }
  }
  return nullptr;
}

void reply(int fd, const msim::Header& h) { msim::send_packet(fd, h, nullptr, 0); }

// Each request gets a reply on the same channel number, result 0 or -1. An unknown request is
// refused but the connection stays open.
void handle_mdm(LinkClient& c, const msim::Header& h, const std::vector<uint8_t>& payload) {
  msim::Header rsp{};
  rsp.type = msim::kMdmRsp;
  rsp.channel = h.channel;
  rsp.result = 0;
  switch (h.channel) {
    case msim::kMdmInit:
      if (g.state->fail_mask.load() & msim::kFailMdmInit) rsp.result = -1;
      add_log(std::string("mdm init") + (rsp.result != 0 ? " (refused)" : ""));
      break;
    case msim::kMdmStart: add_log("mdm start"); break;
    case msim::kMdmOpen: add_log("mdm open"); break;
    case msim::kMdmException:
      add_log("mdm exception");
      // An exception request acts as a modem restart: the status goes back to ready and the shared
      // reset counter goes up by one.
      g.state->modem_status.store(TAV_MODEM_STATUS_READY);
      g.state->resets.fetch_add(1);
      break;
    case msim::kMdmUsimVoltage:
      // The payload must be exactly two bytes, both of which are logged; any other size is
      // refused.
      if (payload.size() == 2) {
        add_log("mdm usim-voltage=" + std::to_string(payload[0]) + "," + std::to_string(payload[1]));
      } else {
        rsp.result = -1;
      }
      break;
    default:
      rsp.result = -1;
      log_line(ANDROID_LOG_WARN, "unknown modem request %u", h.channel);
  }
  reply(c.fd, rsp);
}

// The first packet has to be a hello, which fixes the client's kind, phone and channel. After that
// only requests fitting that kind are taken and anything else closes the link. c may be gone on
// return, which is why read_link looks the client up again.
void handle_link_packet(LinkClient& c, const msim::Header& h, const std::vector<uint8_t>& payload) {
  if (!c.hello) {
    msim::Header ack{};
    ack.type = msim::kHelloAck;
    ack.result = -1;
    std::string kind(payload.begin(), payload.end());
    if (h.type != msim::kHello || (kind != "tel" && kind != "mdm") || h.phone > 1 ||
        h.channel > 255) {
      log_line(ANDROID_LOG_WARN, "link client %d: bad hello, closed", c.id);
      // The refusal is sent before closing, so the client learns the result instead of just losing
      // the connection.
      reply(c.fd, ack);
      close_link(c.id);
      return;
    }
    c.kind = kind;
    c.phone = h.phone;
    c.channel = h.channel;
    ack.result = 0;
    // Only the hello for channel 0 stands for tel_init, so `fail tel_init` refuses that one.
    // Connections for other channels are accepted and not logged here.
    if (kind == "tel" && h.channel == 0) {
      const uint32_t bit = h.phone == 0 ? msim::kFailTelInit0 : msim::kFailTelInit1;
      if (g.state->fail_mask.load() & bit) ack.result = TEL_ERR_REFUSED;
      add_log("phone=" + std::to_string(h.phone) + " tel_init" +
              (ack.result != 0 ? " (refused)" : ""));
    }
    reply(c.fd, ack);
    if (ack.result != 0) {
      close_link(c.id);
      return;
    }
    // Set last: until then link_of does not find the client, so no unsolicited result can reach it
    // ahead of its acknowledgement.
    c.hello = true;
    return;
  }
  if (c.kind == "mdm" && h.type == msim::kMdmReq) {
    // Phone and channel must repeat those of the hello, so handle_at can use the client's own
    // values for the data state and the answers.
    handle_mdm(c, h, payload);
  } else if (c.kind == "tel" && h.type == msim::kAt && h.phone == c.phone &&
             h.channel == c.channel) {
    handle_at(c, h, payload);
  } else {
    log_line(ANDROID_LOG_WARN, "link client %d: unexpected packet type %u, closed", c.id, h.type);
    close_link(c.id);
  }
}

// ---- control -----------------------------------------------------------------------------

void ctl_reply(CtlClient& c, const std::vector<std::string>& lines, const std::string& status) {
  for (const std::string& l : lines) c.out += l + "\n";
  c.out += status + "\n";
}

// Looks through the whole log that is kept, so an entry older than the `wait` command satisfies it
// too. `log clear` beforehand makes it wait for a new one.
bool log_has(const std::string& text) {
  for (const LogEntry& e : g.log) {
    if (e.line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string hex_dump(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    out += b;
  }
  return out;
}

// Drops the links, the `set` answers, the faults, the data states and the queued answers, and
// makes the ports anew. The table, the log, the NV cache and the state of the log channels stay.
void reset_modem() {
  while (!g.links.empty()) close_link(g.links.begin()->first);
  g.overrides.clear();
  g.faults.clear();
  g.data_mode.clear();
  g.frame_answers.clear();
  // Cleared before the ports are made again, so an answer queued before the reset does not come
  // out on a new pseudo-terminal, which has the same path.
  g.outgoing.clear();
  g.state->fail_mask.store(0);
  g.state->modem_status.store(TAV_MODEM_STATUS_READY);
  g.state->resets.fetch_add(1);
  for (Port& p : g.ports) hangup_port(p);
  add_log("reset");
}

// Runs one command and queues its reply. A case that breaks ends in the OK at the bottom; a
// failing case queues its own ERROR and returns, so there is one status line either way.
void run_control(CtlClient& c, const std::string& line) {
  Command cmd;
  std::string error;
  if (!parse_control(line, &cmd, &error)) {
    log_line(ANDROID_LOG_WARN, "control: %s", error.c_str());
    ctl_reply(c, {}, "ERROR " + error);
    return;
  }
  std::vector<std::string> out;
  switch (cmd.verb) {
    case Verb::kPing: break;
    case Verb::kSet: set_rule(&g.overrides, Rule{cmd.pattern, cmd.text}); break;
    case Verb::kUnset:
      if (!remove_rule(&g.overrides, cmd.pattern)) {
        ctl_reply(c, {}, "ERROR no answer set for " + cmd.pattern);
        return;
      }
      break;
    case Verb::kTable: {
      size_t rules = 0;
      std::vector<std::string> errors;
      load_table(cmd.text, &errors, &rules);
      g.table_errors = errors;
      // The good rules are already in use at this point; ERROR only tells the client that
      // something was left out.
      if (!errors.empty()) {
        ctl_reply(c, errors, "ERROR " + std::to_string(errors.size()) + " bad line(s) skipped, " +
                                 std::to_string(rules) + " rule(s) in use");
        return;
      }
      out.push_back(std::to_string(rules) + " rule(s)");
      break;
    }
    case Verb::kTableErrors: out = g.table_errors; break;
    case Verb::kUrc:
    case Verb::kFlag:
    case Verb::kCeer: {
      // These events travel over the phone's channel 0 connection whichever AT channel they
      // concern; the header names the channel.
      LinkClient* l = link_of(cmd.phone, 0);
      if (l == nullptr) {
        ctl_reply(c, {}, "ERROR phone " + std::to_string(cmd.phone) + " is not connected");
        return;
      }
      msim::Header h{};
      h.phone = cmd.phone;
      if (cmd.verb == Verb::kUrc) {
        h.type = msim::kUrc;
        if (cmd.text.size() > msim::kMaxPayload) {
          ctl_reply(c, {}, "ERROR text too long");
          return;
        }
      } else if (cmd.verb == Verb::kFlag) {
        h.type = msim::kLineFlag;
        h.channel = cmd.channel;
        h.result = static_cast<int32_t>(cmd.value);
        // The modem's own view of the channel follows the flag.
        const uint32_t f = cmd.value;
        // Flag values 3 and 0x65 put the channel into data state, 1 and 0x66 take it out, and
        // other values leave it as it was.
        if (f == 3 || f == 0x65) g.data_mode[key_of(cmd.phone, cmd.channel)] = true;
        if (f == 1 || f == 0x66) g.data_mode[key_of(cmd.phone, cmd.channel)] = false;
      } else {
        h.type = msim::kCeer;
        h.channel = cmd.channel;
      }
      const std::string& body = cmd.verb == Verb::kFlag ? std::string() : cmd.text;
      if (!msim::send_packet(l->fd, h, body.data(), body.size())) {
        ctl_reply(c, {}, "ERROR send to phone " + std::to_string(cmd.phone) + " failed");
        return;
      }
      break;
    }
    case Verb::kDelay:
    case Verb::kDrop:
    case Verb::kSplit: {
      // For a drop, `value` is the count and also goes into `remaining`, which apply_faults counts
      // down. For the other two kinds `remaining` is 0 and unused.
      Fault f{cmd.verb == Verb::kDelay  ? FaultKind::kDelay
              : cmd.verb == Verb::kDrop ? FaultKind::kDrop
                                        : FaultKind::kSplit,
              cmd.pattern, cmd.value, cmd.verb == Verb::kDrop ? cmd.value : 0};
      g.faults.push_back(f);
      break;
    }
    case Verb::kFaultsClear: g.faults.clear(); break;
    case Verb::kFail: {
      uint32_t bits = 0;
      switch (cmd.call) {
        case FailCall::kMdmInit: bits = msim::kFailMdmInit; break;
        case FailCall::kQueryStatus: bits = msim::kFailQueryStatus; break;
        case FailCall::kTelInit:
          bits = cmd.all_phones ? (msim::kFailTelInit0 | msim::kFailTelInit1)
                 : cmd.phone == 0 ? msim::kFailTelInit0
                                  : msim::kFailTelInit1;
          break;
      }
      if (cmd.on) {
        // The mask lives in the shared page, so the bits are changed in one atomic step and the
        // others keep their value.
        g.state->fail_mask.fetch_or(bits);
      } else {
        g.state->fail_mask.fetch_and(~bits);
      }
      break;
    }
    case Verb::kStatus: g.state->modem_status.store(cmd.value); break;
    case Verb::kHangupPhone: {
      // The ids are collected first because close_link erases from the very map this loop walks.
      std::vector<int> ids;
      for (auto& kv : g.links) {
        if (kv.second.kind == "tel" && kv.second.phone == cmd.phone &&
            (cmd.channel == kAllChannels || kv.second.channel == cmd.channel)) {
          ids.push_back(kv.first);
        }
      }
      for (int id : ids) close_link(id);
      add_log("hangup phone=" + std::to_string(cmd.phone));
      out.push_back(std::to_string(ids.size()) + " connection(s) closed");
      break;
    }
    case Verb::kHangupPort: {
      Port* port = port_of(cmd.text);
      if (port == nullptr) {
        // A path that is no AT port may be a log channel device; log_side_hangup writes the log
        // entry itself then.
        if (log_side_hangup(cmd.text)) break;
        ctl_reply(c, {}, "ERROR no port " + cmd.text);
        return;
      }
      hangup_port(*port);
      add_log("hangup port=" + cmd.text);
      break;
    }
    case Verb::kSendPort: {
      if (port_of(cmd.text) == nullptr) {
        ctl_reply(c, {}, "ERROR no port " + cmd.text);
        return;
      }
      Outgoing o;
      // Due at once and without regard to the port's last_due, so this text can pass an answer
      // that is being delayed.
      o.due = Clock::now();
      o.client_id = -1;
      o.port_path = cmd.text;
      o.payload = cmd.bytes;
      queue_out(std::move(o));
      add_log("send port=" + cmd.text);
      break;
    }
    case Verb::kReset: reset_modem(); break;
    case Verb::kLog:
      for (const LogEntry& e : g.log) out.push_back(std::to_string(e.seq) + " " + e.line);
      break;
    case Verb::kLogClear: g.log.clear(); break;
    case Verb::kWait:
      // If the text is in the log already, OK follows at once. Otherwise no reply is queued now:
      // check_waits gives it later, and ctl_input runs none of the client's commands until then.
      if (!log_has(cmd.text)) {
        c.waiting = true;
        c.wait_text = cmd.text;
        c.wait_until = Clock::now() + std::chrono::milliseconds(cmd.value);
        return;
      }
      break;
    case Verb::kNvRead: out.push_back(hex_dump(g.nv + cmd.value, cmd.length)); break;
    case Verb::kNvWrite: memcpy(g.nv + cmd.value, cmd.bytes.data(), cmd.bytes.size()); break;
    case Verb::kFrame:
      if (cmd.bytes.empty()) {
        g.frame_answers.erase(static_cast<uint8_t>(cmd.value));
      } else {
        g.frame_answers[static_cast<uint8_t>(cmd.value)] = cmd.bytes;
      }
      break;
    case Verb::kElogAnswer:
    case Verb::kElogCause:
    case Verb::kElogInd:
    case Verb::kElogStream:
    case Verb::kElogStats:
    case Verb::kElogFlag:
    case Verb::kElogReset:
      if (!log_side_control(cmd, &out, &error)) {
        ctl_reply(c, {}, "ERROR " + error);
        return;
      }
      break;
    case Verb::kClients:
      for (auto& kv : g.links) {
        out.push_back("client=" + std::to_string(kv.first) + " kind=" + kv.second.kind +
                      " phone=" + std::to_string(kv.second.phone) +
                      " chl=" + std::to_string(kv.second.channel));
      }
      break;
  }
  ctl_reply(c, out, "OK");
}

// Runs the complete lines in the buffer one by one and keeps an unfinished one for the next read.
void ctl_input(CtlClient& c) {
  for (;;) {
    if (c.waiting) return;  // the next command runs after the wait ended
    size_t nl = c.in.find('\n');
    if (nl == std::string::npos) {
      // Concerns a line whose end has not arrived yet; without the limit a client that sends no
      // line feed would make the buffer grow on and on.
      if (c.in.size() > kMaxControlLine) {
        ctl_reply(c, {}, "ERROR command line too long");
        c.in.clear();
      }
      return;
    }
    std::string line = c.in.substr(0, nl);
    c.in.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run_control(c, line);
  }
}

// Ends the waits that are met or timed out. The text is checked before the time, so an entry that
// arrives in the same pass as the time-out still gives OK.
void check_waits() {
  const Clock::time_point now = Clock::now();
  for (CtlClient& c : g.ctls) {
    if (!c.waiting) continue;
    if (log_has(c.wait_text)) {
      c.waiting = false;
      ctl_reply(c, {}, "OK");
    } else if (now >= c.wait_until) {
      c.waiting = false;
      ctl_reply(c, {}, "ERROR time-out waiting for " + escape(c.wait_text));
    } else {
      continue;
    }
    // Commands that came in during the wait are still in the buffer. They have to be run here,
    // since poll reports only new input.
    ctl_input(c);
  }
}

// ---- main loop ---------------------------------------------------------------------------

void flush_outgoing() {
  const Clock::time_point now = Clock::now();
  while (!g.outgoing.empty() && g.outgoing.front().due <= now) {
    Outgoing out = std::move(g.outgoing.front());
    g.outgoing.pop_front();
    if (out.client_id >= 0) {
      auto it = g.links.find(out.client_id);
      if (it == g.links.end()) continue;  // the client went away meanwhile
      // A client that cannot be sent to is closed, not retried; its other queued answers are then
      // skipped by the lookup above.
      if (!msim::send_packet(it->second.fd, out.head, out.payload.data(), out.payload.size())) {
        close_link(out.client_id);
      }
    } else {
      for (Port& p : g.ports) {
        if (p.path == out.port_path && p.pty.m_ptm_fd >= 0) {
          ssize_t n = write(p.pty.m_ptm_fd, out.payload.data(), out.payload.size());
          if (n < static_cast<ssize_t>(out.payload.size())) {
            log_line(ANDROID_LOG_WARN, "port %s: answer not written whole", p.path.c_str());
          }
        }
      }
    }
  }
}

// Next allowed connection waiting on a listening socket, or -1 when none is left.
int accept_allowed(int listen_fd, const char* what) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return -1;
    if (peer_allowed(fd)) return fd;
    log_line(ANDROID_LOG_WARN, "%s: peer not allowed", what);
    close(fd);
  }
}

void accept_link() {
  for (int fd; (fd = accept_allowed(g.link_fd, "link")) >= 0;) {
    LinkClient c;
    // The number only counts up, so an answer still queued for a closed client does not match a
    // later one.
    c.id = g.next_client_id++;
    c.fd = fd;
    g.links[c.id] = c;
  }
}

void accept_ctl() {
  for (int fd; (fd = accept_allowed(g.ctl_fd, "control")) >= 0;) {
    CtlClient c;
    c.fd = fd;
    g.ctls.push_back(c);
  }
}

void read_link(int id) {
  std::vector<uint8_t> payload;
  for (;;) {
    // Looked up again for each packet: handling the previous one may have closed the client and
    // destroyed its entry.
    auto it = g.links.find(id);
    if (it == g.links.end()) return;
    msim::Header h{};
    int r = msim::recv_packet(it->second.fd, &h, &payload, 0);
    if (r == 0) return;
    if (r < 0) {
      close_link(id);
      return;
    }
    handle_link_packet(it->second, h, payload);
  }
}

void read_ctl(CtlClient& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(c.fd, buf, sizeof(buf));
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      // Input can pile up while a `wait` holds back the commands. At more than 4 * 20000 = 80000
      // bytes it is thrown away and the client is closed after the error line.
      if (c.in.size() > 4 * kMaxControlLine) {
        c.out += "ERROR input too long\n";
        c.in.clear();
        c.closing = true;
        return;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    c.closing = true;  // end of input: finish the replies, then close
    break;
  }
  // Also reached at the end of input, so commands sent just before the client shut down its side
  // are still run and answered.
  ctl_input(c);
}

void write_ctl(CtlClient& c) {
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    // The rest stays in the buffer, and the loop asks for POLLOUT as long as there is some.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // The client is gone. Clearing the output and the wait as well as setting `closing` meets all
    // three conditions under which the loop removes it.
    c.out.clear();
    c.closing = true;
    c.waiting = false;
    return;
  }
}

// A burst on the production-test data port: logged in hex; a frame (it begins with the frame
// magic AA BB CC DD) is answered with the bytes set for its command id, anything else is taken
// as AT lines.
bool data_port_burst(Port& p, const char* buf, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < n; i++) {
    hex += kDigits[static_cast<uint8_t>(buf[i]) >> 4];
    hex += kDigits[static_cast<uint8_t>(buf[i]) & 0xF];
  }
  add_log("port=" + p.path + " burst " + hex);
  static const uint8_t kMagic[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  // The command id is byte 15, so a frame needs at least 16 bytes. A shorter burst is handled as
  // AT text even if it begins with the magic.
  if (n < 16 || memcmp(buf, kMagic, 4) != 0) return false;
  const uint8_t id = static_cast<uint8_t>(buf[15]);
  auto it = g.frame_answers.find(id);
  if (it != g.frame_answers.end()) {
    send_answer(-1, p.path, msim::Header{}, it->second, Plan{}, &p.answering);
  }
  // True also when no answer is set: the frame is used up in silence and does not reach the AT
  // line parser.
  return true;
}

void read_port(Port& p) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(p.pty.m_ptm_fd, buf, sizeof(buf));
    if (n > 0) {
      // The bytes of one read are taken as one burst, so a frame is recognised only when it starts
      // a read. Only what is not a frame goes into the line buffer.
      if (p.data_port && data_port_burst(p, buf, static_cast<size_t>(n))) continue;
      p.rx.append(buf, static_cast<size_t>(n));
      for (const std::string& line : take_lines(&p.rx, false, kRxMax)) handle_port_line(p, line);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // No client holds the port: look again a little later instead of spinning.
    p.idle_until = Clock::now() + std::chrono::milliseconds(kIdlePortMs);
    return;
  }
}

// The time until the earliest of the next queued answer, the end of a wait, an idle port's next
// look and the log channels' own time-out. -1, meaning no limit for poll, comes out only when none
// of them is pending.
int next_timeout_ms() {
  Clock::time_point next = Clock::time_point::max();
  if (!g.outgoing.empty()) next = g.outgoing.front().due;
  for (const CtlClient& c : g.ctls) {
    if (c.waiting) next = std::min(next, c.wait_until);
  }
  for (const Port& p : g.ports) {
    if (p.idle_until != Clock::time_point{}) next = std::min(next, p.idle_until);
  }
  const int log_ms = log_side_timeout_ms();
  if (next == Clock::time_point::max()) return log_ms;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  // Rounded up by one millisecond because the cast rounds down; waking too early would only cost
  // another pass with nothing due.
  const int own = ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms + 1, 60000));
  return log_ms < 0 ? own : std::min(own, log_ms);
}

void loop() {
  while (g.running) {
    std::vector<struct pollfd> fds;
    enum Kind { kSig, kLink, kCtl, kLinkClient, kCtlClient, kPort, kLogChannel };
    // Runs parallel to fds: entry i says what descriptor i belongs to. ref is a client id for
    // links and an index for control clients and ports. Both lists are rebuilt on each pass, and
    // control clients are only removed at its end, so the indexes hold in between.
    std::vector<std::pair<Kind, int>> who;
    auto add = [&](int fd, short events, Kind k, int ref) {
      fds.push_back({fd, events, 0});
      who.push_back({k, ref});
    };
    add(g.sig_fd, POLLIN, kSig, 0);
    add(g.link_fd, POLLIN, kLink, 0);
    add(g.ctl_fd, POLLIN, kCtl, 0);
    for (auto& kv : g.links) add(kv.second.fd, POLLIN, kLinkClient, kv.first);
    for (size_t i = 0; i < g.ctls.size(); i++) {
      // A closing client is no longer watched for input, since its end of input would be reported
      // as readable again on each pass.
      short ev = static_cast<short>((g.ctls[i].closing ? 0 : POLLIN) | (g.ctls[i].out.empty() ? 0 : POLLOUT));
      add(g.ctls[i].fd, ev, kCtlClient, static_cast<int>(i));
    }
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < g.ports.size(); i++) {
      Port& p = g.ports[i];
      if (p.pty.m_ptm_fd < 0) continue;
      // An idle port is left out of the poll until its time has come, because a master without a
      // client reports a hang-up at once and the loop would spin.
      if (p.idle_until != Clock::time_point{} && now < p.idle_until) continue;
      p.idle_until = Clock::time_point{};
      add(p.pty.m_ptm_fd, POLLIN, kPort, static_cast<int>(i));
    }
    // The log channels add their descriptors straight to fds, so `who` has to be filled up
    // afterwards to the same length.
    log_side_fds(&fds);
    while (who.size() < fds.size()) who.push_back({kLogChannel, 0});
    int rc = poll(fds.data(), fds.size(), next_timeout_ms());
    // After an interrupted poll rc is -1: the event loop below is skipped, but the timed work
    // still runs.
    if (rc < 0 && errno != EINTR) {
      log_line(ANDROID_LOG_ERROR, "poll: %s", strerror(errno));
      break;
    }
    for (size_t i = 0; rc > 0 && i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      switch (who[i].first) {
        case kSig: {
          struct signalfd_siginfo si;
          if (read(g.sig_fd, &si, sizeof(si)) == sizeof(si)) {
            log_line(ANDROID_LOG_INFO, "signal %u: ending", si.ssi_signo);
            // The pass is still finished, so replies already queued get one more chance to be
            // written before the loop ends.
            g.running = false;
          }
          break;
        }
        case kLink: accept_link(); break;
        case kCtl: accept_ctl(); break;
        case kLinkClient: read_link(who[i].second); break;
        case kCtlClient: {
          CtlClient& c = g.ctls[static_cast<size_t>(who[i].second)];
          if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_ctl(c);
          break;
        }
        case kPort: {
          Port& p = g.ports[static_cast<size_t>(who[i].second)];
          if (fds[i].revents & POLLIN) {
            read_port(p);
          } else {
            // A hang-up without data: nobody has the port open, so it rests for 200 ms. A client
            // that opens it in the meantime is noticed after that time.
            p.idle_until = Clock::now() + std::chrono::milliseconds(kIdlePortMs);
          }
          break;
        }
        case kLogChannel: log_side_event(fds[i]); break;
      }
    }
    // The order matters: waits are checked after the events and timed work, so they see log
    // entries made in this pass, and the control replies are written last, so those answers leave
    // without another poll.
    log_side_tick();
    flush_outgoing();
    check_waits();
    for (CtlClient& c : g.ctls) write_ctl(c);
    for (auto it = g.ctls.begin(); it != g.ctls.end();) {
      // All three must hold: a client that has sent its commands and shut down its side still gets
      // the result of a pending `wait` and the whole of its replies.
      if (it->closing && it->out.empty() && !it->waiting) {
        close(it->fd);
        it = g.ctls.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void usage(const char* prog) {
  fprintf(stderr, "usage: %s [-d DEVICE] [-t TABLE] [-p PORT,PORT...] [-f DATA_PORT]\n", prog);
}

}  // namespace
}  // namespace msim_sim

using namespace msim_sim;

int main(int argc, char** argv) {
  board::keep_std_fds_open();
  std::string ports = kDefaultPorts;
  int opt;
  while ((opt = getopt(argc, argv, "d:t:p:f:h")) != -1) {
    switch (opt) {
      case 'd': g.device = optarg; break;
      case 't': g.table_path = optarg; break;
      case 'p': ports = optarg; break;
      case 'f': g.data_port = optarg; break;
      default: usage(argv[0]); return opt == 'h' ? 0 : 2;
    }
  }
  if (g.device.empty() || g.device[0] != '/') {
    fprintf(stderr, "modem-sim: the device must be an absolute path\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // signalfd delivers only blocked signals; unblocked, they would end the process by default and
  // skip the clean-up after the loop.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // Writing to a peer that has gone then returns an error, which the senders handle, and does not
  // kill the process.
  signal(SIGPIPE, SIG_IGN);
  g.sig_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

  // Both mappings must exist before the first client is served: the handlers use g.state and g.nv
  // without checking them.
  if (!make_dir() || !map_nv() || !map_state()) return 1;
  size_t rules = 0;
  load_table(g.table_path, &g.table_errors, &rules);
  log_line(ANDROID_LOG_INFO, "table %s: %zu rule(s), %zu bad line(s)", g.table_path.c_str(), rules,
           g.table_errors.size());

  g.port_paths.push_back(g.device);
  std::stringstream ps(ports);
  for (std::string p; std::getline(ps, p, ',');) {
    // Entries that are no absolute path are ignored, and so is the modem device itself, which is
    // in the list already.
    if (!p.empty() && p[0] == '/' && p != g.device) g.port_paths.push_back(p);
  }
  if (!g.data_port.empty() && g.data_port[0] == '/') g.port_paths.push_back(g.data_port);
  for (const std::string& path : g.port_paths) {
    Port p;
    p.path = path;
    p.data_port = path == g.data_port;
    // A failure is logged and the port is still added, so `hangup PATH` can find it and try again.
    open_port(p);
    g.ports.push_back(p);
  }
  // A sequenced-packet socket keeps packet boundaries, so a header and its payload arrive as one
  // unit; the control socket is a plain stream that ctl_input cuts into lines.
  g.link_fd = listen_on("modem.sock", SOCK_SEQPACKET);
  g.ctl_fd = listen_on("ctl.sock", SOCK_STREAM);
  if (g.link_fd < 0 || g.ctl_fd < 0 || g.sig_fd < 0) return 1;
  LogSideHooks hooks;
  hooks.add_log = [](const std::string& line) { add_log(line); };
  // Runs inside log_side_start and writes to the state page, so the page has to be mapped by then.
  hooks.publish = [](uint32_t pl, uint32_t pl1) {
    g.state->pl_dump_flag_addr.store(pl);
    g.state->pl1_dump_flag_addr.store(pl1);
  };
  // Not fatal: without some of the log channels the AT side still works.
  if (!log_side_start(hooks)) log_line(ANDROID_LOG_WARN, "modem log channels not (all) up");
  log_line(ANDROID_LOG_INFO, "modem up: device %s, %zu port(s), nodes in %s", g.device.c_str(),
           g.ports.size(), msim::dir().c_str());
  loop();
  // The socket files are removed so that clients get a clear error while no modem-sim runs. The
  // state page and the NV cache file stay for the next start.
  unlink(msim::node("modem.sock").c_str());
  unlink(msim::node("ctl.sock").c_str());
  for (Port& p : g.ports) {
    if (p.pty.m_ptm_fd >= 0) pub_pty_close(&p.pty);
  }
  log_side_stop();
  return 0;
}
