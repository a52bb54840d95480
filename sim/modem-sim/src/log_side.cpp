// modem-sim's side of the modem log channels.
#include "log_side.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "android/log.h"
#include "log_reader.h"
#include "tav/msim_link.h"

namespace msim_sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTag = "modem-sim";
constexpr const char* kModemFile = "/dev/modem";
constexpr const char* kCodeFile = "/system/etc/modem-sim/hls_access_codes";
constexpr uint32_t kPlAddr = 0x100, kPl1Addr = 0x104;
constexpr size_t kOutMax = 8u << 20;  // bytes queued towards a host that does not read

// What elog-stream asked for. `set` tells a requested stream from the default one, which
// start_stream sends as a short fixed burst.
struct Stream {
  uint32_t size = 0, total = 0, rate = 0;
  bool garbage = false, bytewise = false;
  bool set = false;
};

struct Channel {
  std::string name;  // pf, hls, phy0, phy1
  std::string dev;
  LogFormat format;
  int master = -1, held = -1;
  // The pf format is only a placeholder here; log_side_start puts in a reader of the channel's own
  // format.
  LogRequestReader reader{LogFormat::kPf};
  int up_fd = -1;     // file of every uplink byte
  uint64_t up = 0;    // uplink bytes
  uint64_t sent = 0;  // bytes written to the host
  uint32_t crc = 0;   // CRC-32 of them
  std::string out;    // queued towards the host
  bool bytewise = false;
  // Streaming after a confirmed access, until released.
  Stream stream;
  bool streaming = false;
  // Frame bytes made so far, compared with stream.total. Garbage between frames is not counted
  // here, though it does count in `sent` and `crc`.
  uint64_t streamed = 0;
  uint32_t frame_no = 0;
  Clock::time_point next_frame{};
};

// An answer held back by elog-answer. `channel` is an index into LogSide::channels, and
// `starts_stream` is kept so that streaming begins only once the confirmation has been queued.
struct Delayed {
  Clock::time_point due;
  size_t channel;
  std::string bytes;
  bool starts_stream;
};

struct LogSide {
  LogSideHooks hooks;
  std::vector<Channel> channels;
  std::map<uint32_t, int> answer_mode;  // request id -> -1 withheld, else delay ms
  std::deque<uint32_t> causes;          // scripted hls access causes
  std::deque<Delayed> delayed;
  std::vector<std::string> codes;       // accepted hls access codes (raw 16 bytes)
  int modem_fd = -1;
  bool started = false;
};

// Shared by all functions below without a lock: modem-sim calls them from its one main loop
// thread.
LogSide s;

void log_warn(const char* fmt, const std::string& a, const char* b) {
  char text[512];
  snprintf(text, sizeof(text), fmt, a.c_str(), b);
  __android_log_write(ANDROID_LOG_WARN, kTag, text);
}

std::string hex32(uint32_t v) {
  char b[16];
  snprintf(b, sizeof(b), "%08X", v);
  return b;
}

// The modem's time stamps in its access confirmations: fixed, so a test knows them.
constexpr uint32_t kPfStamp = 0x11223344u, kHlsStamp = 0xA1B2C3D4u, kPhyStamp = 0x5A6B7C8Du;

// The file is named after the last part of the device path: /dev/ykn9 gives the node elog-ykn9.up.
std::string up_path(const Channel& c) {
  return msim::node(("elog-" + c.dev.substr(c.dev.rfind('/') + 1) + ".up").c_str());
}

// Makes a pseudo-terminal and puts a symbolic link to its slave side at the channel's device path.
// The channel's descriptors are set only when every step worked; on failure both ends are closed
// again and master keeps its old value.
bool open_pty(Channel& c) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    if (m >= 0) close(m);
    return false;
  }
  const char* slave = ptsname(m);
  // modem-sim holds the slave side too, so a client's close is no hang-up of the line.
  int h = slave ? open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (h < 0) {
    close(m);
    return false;
  }
  struct termios t;
  if (tcgetattr(h, &t) == 0) {
    // Raw mode turns off echo, line editing and newline translation, any of which would change
    // binary frames or send modem output back as input.
    cfmakeraw(&t);
    tcsetattr(h, TCSANOW, &t);
  }
  chmod(slave, 0660);
  // A link left from an earlier pseudo-terminal would make symlink fail with EEXIST.
  unlink(c.dev.c_str());
  if (symlink(slave, c.dev.c_str()) != 0) {
    log_warn("log channel %s: %s", c.dev, strerror(errno));
    close(h);
    close(m);
    return false;
  }
  c.master = m;
  c.held = h;
  return true;
}

void close_pty(Channel& c) {
  if (c.master >= 0) close(c.master);
  if (c.held >= 0) close(c.held);
  c.master = c.held = -1;
}

// Brings the channel to its start state, including the elog-stream settings, and empties the
// uplink file by opening it anew. The pseudo-terminal is left as it is.
void reset_counters(Channel& c) {
  c.reader.clear();
  c.up = c.sent = 0;
  c.crc = 0;
  c.out.clear();
  c.streaming = false;
  c.stream = Stream{};
  c.streamed = 0;
  c.frame_no = 0;
  if (c.up_fd >= 0) close(c.up_fd);
  c.up_fd = open(up_path(c).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// Only queues; flush does the writing. The byte count and CRC are taken here, so elog-stats covers
// queued bytes that the host may not have read yet.
void send(Channel& c, const std::string& bytes) {
  // Bytes are dropped as a whole piece, before the counters change, so `sent` and `crc` describe
  // just what was accepted into the queue.
  if (c.out.size() + bytes.size() > kOutMax) {
    log_warn("log channel %s: %s", c.dev, "host does not read, bytes dropped");
    return;
  }
  c.crc = static_cast<uint32_t>(crc32(c.crc, reinterpret_cast<const Bytef*>(bytes.data()),
                                      static_cast<uInt>(bytes.size())));
  c.sent += bytes.size();
  c.out += bytes;
}

// Writes until the queue is empty or the non-blocking master takes no more. In bytewise mode each
// write carries one byte, so the host may see a frame in many small reads.
void flush(Channel& c) {
  while (!c.out.empty() && c.master >= 0) {
    ssize_t n = write(c.master, c.out.data(), c.bytewise ? 1 : c.out.size());
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // the line is full: POLLOUT resumes
  }
}

// Called after the access confirmation was queued, so the host gets the confirmation before the
// first log frame. A set stream is only armed here and stream_due produces it; the default burst
// is queued at once and ends streaming again.
void start_stream(Channel& c) {
  c.streaming = true;
  c.streamed = 0;
  c.frame_no = 0;
  c.next_frame = Clock::now();
  c.bytewise = c.stream.set && c.stream.bytewise;
  if (c.stream.set) return;
  // Without settings: a short burst of the channel's format.
  if (c.format == LogFormat::kPf) {
    // Builds a pf block message: a 10-byte head with the module number big-endian at bytes 4 to 7
    // and the kind at byte 9, then the text. Module 437 becomes 00 00 01 B5.
    auto block = [](uint32_t module, uint8_t kind, const std::string& text) {
      std::string head(10, '\0');
      for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<char>(module >> (24 - 8 * i));
      head[9] = static_cast<char>(kind);
      return pf_frame(0, 17, head + text);
    };
    send(c, block(437, 0, "IPDATA-0123456789"));
    send(c, block(5, 0, "BINDATA-abcdef"));
    send(c, block(5, 1, "PLAINBLOCK"));
    send(c, pf_frame(0, 3, std::string(2000, '\x77')));
  } else if (c.format == LogFormat::kHls) {
    for (int k = 0; k < 3; ++k) send(c, hls_frame(5000, std::string(1000, static_cast<char>(0x40 + k)), 0));
  } else {
    for (int k = 0; k < 3; ++k) send(c, phy_frame(0x1000 + k, std::string(1000, static_cast<char>(0x60 + k))));
  }
  c.streaming = false;
}

// One frame of a set stream: its size in all (header included, at least the header).
std::string stream_frame(Channel& c) {
  const size_t hs = LogRequestReader::header_size(c.format);
  // A requested size below the header is raised to it. For pf the minimum is 9 + 10 = 19 bytes,
  // because block messages write their head into payload bytes 4 to 9.
  size_t size = std::max<size_t>(c.stream.size, c.format == LogFormat::kPf ? hs + 10 : hs);
  const uint64_t left = c.stream.total - c.streamed;
  const uint32_t no = c.frame_no++;
  // The fill letter follows the frame number, a to z and round again, so neighbouring frames can
  // be told apart.
  std::string payload(size - hs, static_cast<char>('a' + no % 26));
  std::string f;
  if (c.format == LogFormat::kPf) {
    // Each fourth pf frame is a block message. Numbers 3, 11, 19 carry module 437 and 7, 15, 23
    // module 5. These numbers are all odd, so the kind byte comes out as 1.
    if (no % 4 == 3) {
      // A block message: module id and kind in its head.
      const uint32_t module = no % 8 == 3 ? 437 : 5;
      for (int i = 0; i < 4; ++i) payload[4 + i] = static_cast<char>(module >> (24 - 8 * i));
      payload[9] = static_cast<char>(no % 2);
      f = pf_frame(0, 17, payload);
    } else {
      f = pf_frame(0, 3, payload);
    }
  } else if (c.format == LogFormat::kHls) {
    f = hls_frame(5000 + no % 7, payload, no);
  } else {
    f = phy_frame(0x1000 + no % 7, payload);
  }
  // With a size of 100 and a total of 250, the frames are 100, 100 and 50 bytes long. The header
  // of the last one still states the full 100.
  if (f.size() > left) f.resize(static_cast<size_t>(left));  // the total ends mid-frame
  return f;
}

// Queues the frames of a set stream that are due at `now`. It pauses at 1 MiB of queued bytes,
// well under the limit at which send would drop data.
void stream_due(Channel& c, Clock::time_point now) {
  if (!c.streaming || !c.stream.set) return;
  size_t burst = 0;
  while (c.streamed < c.stream.total && now >= c.next_frame && c.out.size() < (1u << 20)) {
    std::string f = stream_frame(c);
    c.streamed += f.size();
    if (c.stream.garbage) send(c, std::string("\x01\x02\x03\x00\x7E", 5));
    send(c, f);
    // At rate 0 next_frame never moves on, so frames follow each other until the total, the queue
    // limit or the burst limit ends the loop.
    if (c.stream.rate) {
      c.next_frame += std::chrono::microseconds(1000000 / c.stream.rate);
      // Lost time is not made up in full: at 10 frames a second, a stream one second late sends
      // two frames now, not ten, and then keeps its 100 ms step.
      if (c.next_frame < now) c.next_frame = now;
    }
    if (++burst >= 256) break;  // stays responsive; the rest follows on the next turn
  }
  if (c.streamed >= c.stream.total) c.streaming = false;
}

// Queues an answer to request `id`, as the scripting says.
void answer(size_t ch, uint32_t id, const std::string& bytes, bool starts_stream) {
  auto it = s.answer_mode.find(id);
  const int mode = it == s.answer_mode.end() ? 0 : it->second;
  // A withheld access confirmation also means no stream, since the function returns before
  // start_stream.
  if (mode < 0) {
    s.hooks.add_log("elog chl=" + s.channels[ch].name + " withheld=" + std::to_string(id));
    return;
  }
  if (mode == 0) {
    send(s.channels[ch], bytes);
    if (starts_stream) start_stream(s.channels[ch]);
    return;
  }
  Delayed d{Clock::now() + std::chrono::milliseconds(mode), ch, bytes, starts_stream};
  // Sorted by due time, and upper_bound puts an equal time after those already there. The front is
  // therefore the next one due, which log_side_tick and log_side_timeout_ms rely on. An immediate
  // answer can still overtake a delayed one.
  auto at = std::upper_bound(s.delayed.begin(), s.delayed.end(), d,
                             [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
  s.delayed.insert(at, d);
}

std::string le32s(uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  return b;
}

// Index of an accepted hls access code, -1 for none.
int code_index(const std::string& code) {
  for (size_t i = 0; i < s.codes.size(); ++i) {
    if (s.codes[i] == code) return static_cast<int>(i);
  }
  return -1;
}

// Logs one host request and answers the kinds it knows; other ids are only logged. Release
// requests stop the stream at once, even when their confirmation is delayed or withheld, but bytes
// already queued still go out.
void on_request(size_t ch, const LogFrame& f) {
  Channel& c = s.channels[ch];
  std::string entry = "elog chl=" + c.name + " req=" + std::to_string(f.id) + " len=" + std::to_string(f.bytes.size());
  const uint8_t* b = reinterpret_cast<const uint8_t*>(f.bytes.data());
  if (c.format == LogFormat::kPf) {
    s.hooks.add_log(entry);
    if (f.id == kPfAccessReq) {
      std::string payload = le32s(kPfStamp) + std::string(9, '\0');
      answer(ch, f.id, pf_frame(kPfAccessCnf, 0, payload), true);
    } else if (f.id == kPfReleaseReq) {
      c.streaming = false;
      answer(ch, f.id, pf_frame(kPfReleaseCnf, 0, ""), false);
    }
    return;
  }
  if (c.format == LogFormat::kHls) {
    const bool host_kind = f.bytes.size() > 5 && b[5] >= 2;
    // The access code takes bytes 30 to 45, so the frame must have at least 46 bytes. A shorter
    // access request falls through to the last branch and is only logged.
    if (f.id == kHlsAccessReq && f.bytes.size() >= 46) {
      const int idx = code_index(f.bytes.substr(30, 16));
      entry += " code=" + (idx < 0 ? std::string("unknown") : std::to_string(idx));
      // Without a script a known code gives cause 0 and an unknown one cause 2. A cause queued by
      // elog-cause replaces either and is used up by this one request.
      uint8_t cause = idx < 0 ? 2 : 0;
      if (!s.causes.empty()) {
        cause = static_cast<uint8_t>(s.causes.front());
        s.causes.pop_front();
      }
      entry += " cause=" + std::to_string(cause);
      s.hooks.add_log(entry);
      std::string payload = {'\0', '\x02', '\0', static_cast<char>(cause)};
      // Streaming starts only with cause 0, so a scripted refusal keeps the channel quiet even for
      // a known code.
      answer(ch, f.id, hls_frame(kHlsAccessCnf, payload, kHlsStamp), cause == 0);
    } else if (f.id == kHlsSleepReq && host_kind) {
      s.hooks.add_log(entry + " sleep=" + std::to_string(f.bytes.size() > 28 ? b[28] : 0));
      // The confirmation carries back the request's byte 28, or 0 when the frame is too short to
      // have one.
      std::string payload = {'\0', '\x08', '\0', static_cast<char>(f.bytes.size() > 28 ? b[28] : 0),
                             '\0', '\0', '\0', '\0'};
      answer(ch, f.id, hls_frame(kHlsSleepCnf, payload, 0), false);
    } else if (f.id == kHlsReleaseReq && host_kind) {
      s.hooks.add_log(entry);
      c.streaming = false;
      answer(ch, f.id, hls_frame(kHlsReleaseCnf, std::string("\0\x01\0", 3), 0), false);
    } else if (f.id == kHlsPrintCtrl) {
      // The print (34 bytes) and exception-report (223 bytes) settings: open or close form.
      const char* form = f.bytes.size() > 29 && f.bytes.size() == 34 ? (b[29] ? "open" : "close")
                         : f.bytes.size() > 31 ? (b[31] == 0x3C ? "open" : "close") : "?";
      s.hooks.add_log(entry + " setting=" + form);
    } else {
      s.hooks.add_log(entry);
    }
    return;
  }
  s.hooks.add_log(entry);
  if (f.id == kPhyAccessReq) {
    answer(ch, f.id, phy_frame(kPhyAccessCnf, std::string(8, '\0'), kPhyStamp), true);
  } else if (f.id == kPhyReleaseReq) {
    c.streaming = false;
    answer(ch, f.id, phy_frame(kPhyReleaseCnf, std::string(8, '\0')), false);
  }
}

void read_channel(size_t ch) {
  Channel& c = s.channels[ch];
  uint8_t buf[16384];
  // Reads until the non-blocking master has nothing more. Answers made on the way are only queued,
  // so reading never waits for the host to read.
  for (;;) {
    ssize_t n = read(c.master, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // The raw bytes are saved before framing, so the uplink file holds requests and filter data
    // exactly in the order they came.
    if (c.up_fd >= 0 && write(c.up_fd, buf, static_cast<size_t>(n)) != n) {
      log_warn("log channel %s: uplink file: %s", c.dev, strerror(errno));
    }
    c.up += static_cast<uint64_t>(n);
    std::vector<LogFrame> frames;
    std::string other;
    c.reader.feed(buf, static_cast<size_t>(n), &frames, &other);
    if (!other.empty()) s.hooks.add_log("elog chl=" + c.name + " data len=" + std::to_string(other.size()));
    for (const LogFrame& f : frames) on_request(ch, f);
  }
}

Channel* channel_named(const std::string& name) {
  for (Channel& c : s.channels) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Reads or writes one 32-bit word of the file in the machine's byte order; word 0 lies at 0x100,
// any other number means the one at 0x104. A partial transfer counts as failure.
bool modem_word(uint32_t word, uint32_t* value, bool write_it) {
  if (s.modem_fd < 0) return false;
  const off_t at = word == 0 ? kPlAddr : kPl1Addr;
  ssize_t n = write_it ? pwrite(s.modem_fd, value, 4, at) : pread(s.modem_fd, value, 4, at);
  return n == 4;
}

// Takes lines of exactly 32 characters as 16 bytes in hex and skips lines of any other length. The
// `code=` number in the log is therefore the position among the accepted lines, counted from 0,
// not the line number in the file.
void load_codes() {
  s.codes.clear();
  std::ifstream f(kCodeFile);
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() != 32) continue;
    std::string code;
    for (size_t i = 0; i < 32; i += 2) code.push_back(static_cast<char>(strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
    s.codes.push_back(code);
  }
}

}  // namespace

bool log_side_start(const LogSideHooks& hooks) {
  s.hooks = hooks;
  const struct {
    const char* name;
    const char* dev;
    LogFormat format;
  } table[] = {{"pf", "/dev/ykn9", LogFormat::kPf},
               {"hls", "/dev/ykn10", LogFormat::kHls},
               {"phy0", "/dev/TPC0", LogFormat::kPhy},
               {"phy1", "/dev/TPC1", LogFormat::kPhy}};
  bool ok = true;
  for (const auto& t : table) {
    Channel c;
    c.name = t.name;
    c.dev = t.dev;
    c.format = t.format;
    c.reader = LogRequestReader(t.format);
    if (!open_pty(c)) ok = false;
    // Also run when the pseudo-terminal failed: the channel stays in the list with master -1, so
    // lookups by name work and polling passes it over.
    reset_counters(c);
    s.channels.push_back(std::move(c));
  }
  // "/dev/modem": a plain file holding the two dump-flag words at the published offsets.
  s.modem_fd = open(kModemFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  // 4096 bytes cover both flag words, at 0x100 and 0x104. Their offsets are published only after
  // the file has its size and the words are zeroed.
  if (s.modem_fd >= 0 && ftruncate(s.modem_fd, 4096) == 0) {
    uint32_t zero = 0;
    modem_word(0, &zero, true);
    modem_word(1, &zero, true);
    if (s.hooks.publish) s.hooks.publish(kPlAddr, kPl1Addr);
  } else {
    log_warn("log side %s: %s", kModemFile, strerror(errno));
    ok = false;
  }
  load_codes();
  s.started = true;
  return ok;
}

void log_side_stop() {
  for (Channel& c : s.channels) {
    close_pty(c);
    unlink(c.dev.c_str());
    if (c.up_fd >= 0) close(c.up_fd);
  }
  s.channels.clear();
  if (s.modem_fd >= 0) close(s.modem_fd);
  s.modem_fd = -1;
}

void log_side_fds(std::vector<struct pollfd>* fds) {
  for (const Channel& c : s.channels) {
    if (c.master < 0) continue;
    // POLLOUT is asked for only while bytes are queued; an idle line is nearly always writable and
    // would wake the loop without end.
    fds->push_back({c.master, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
  }
}

void log_side_event(const struct pollfd& p) {
  for (size_t i = 0; i < s.channels.size(); ++i) {
    if (s.channels[i].master != p.fd) continue;
    if (p.revents & POLLIN) read_channel(i);
    if (p.revents & POLLOUT) flush(s.channels[i]);
    return;
  }
}

int log_side_timeout_ms() {
  Clock::time_point next = Clock::time_point::max();
  if (!s.delayed.empty()) next = s.delayed.front().due;
  for (const Channel& c : s.channels) {
    // A stream paused by a full queue sets no time-out, which would otherwise be 0 on each pass;
    // POLLOUT wakes the loop once the host reads.
    if (c.streaming && c.stream.set && c.out.size() < (1u << 20)) next = std::min(next, c.next_frame);
  }
  if (next == Clock::time_point::max()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  // One millisecond is added because the cast rounds down: 2.7 ms becomes 3, so poll does not
  // return just before the due time. The wait is capped at a minute.
  return ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms + 1, 60000));
}

void log_side_tick() {
  const Clock::time_point now = Clock::now();
  // Due answers are queued before the streams get their turn, and flush comes last so that both
  // leave in this same pass.
  while (!s.delayed.empty() && s.delayed.front().due <= now) {
    Delayed d = s.delayed.front();
    s.delayed.pop_front();
    send(s.channels[d.channel], d.bytes);
    if (d.starts_stream) start_stream(s.channels[d.channel]);
  }
  for (Channel& c : s.channels) {
    stream_due(c, now);
    flush(c);
  }
}

bool log_side_control(const Command& cmd, std::vector<std::string>* out, std::string* error) {
  if (!s.started) {
    *error = "the log channels are not up";
    return false;
  }
  switch (cmd.verb) {
    case Verb::kElogAnswer:
      if (!cmd.on) {
        s.answer_mode[cmd.value] = -1;
      } else if (cmd.length == 0) {
        // Without an entry the answer goes out at once, so erasing is how `on` restores the normal
        // behaviour.
        s.answer_mode.erase(cmd.value);
      } else {
        s.answer_mode[cmd.value] = static_cast<int>(cmd.length);
      }
      return true;
    case Verb::kElogCause:
      for (uint32_t i = 0; i < cmd.length; ++i) s.causes.push_back(cmd.value);
      return true;
    case Verb::kElogInd: {
      Channel* c = channel_named("hls");
      send(*c, hls_frame(kHlsAccessInd, std::string("\0\x05\0\0\0\0\0", 7), kHlsStamp));
      flush(*c);
      return true;
    }
    case Verb::kElogStream: {
      Channel* c = channel_named(cmd.text);
      c->stream = Stream{cmd.value, cmd.length, cmd.rate, cmd.garbage, cmd.bytewise, true};
      return true;
    }
    case Verb::kElogStats: {
      Channel* c = channel_named(cmd.text);
      out->push_back("sent=" + std::to_string(c->sent) + " crc=" + hex32(c->crc) + " up=" + std::to_string(c->up));
      return true;
    }
    case Verb::kElogFlag: {
      uint32_t v = cmd.length;
      // When writing, v goes in and is reported back unchanged; when reading, it is filled from
      // the file.
      if (!modem_word(cmd.value, &v, cmd.on)) {
        *error = "/dev/modem is not available";
        return false;
      }
      out->push_back(std::to_string(v));
      return true;
    }
    case Verb::kElogReset:
      s.answer_mode.clear();
      s.causes.clear();
      s.delayed.clear();
      for (Channel& c : s.channels) reset_counters(c);
      {
        uint32_t zero = 0;
        modem_word(0, &zero, true);
        modem_word(1, &zero, true);
      }
      return true;
    default:
      *error = "not a log channel command";
      return false;
  }
}

bool log_side_hangup(const std::string& path) {
  for (Channel& c : s.channels) {
    if (c.dev != path) continue;
    // Closing the master and the held slave side is what a client sees as a hang-up. The counters,
    // the uplink file and the elog-stream settings survive, so elog-stats goes on counting over
    // the reconnect.
    close_pty(c);
    c.reader.clear();
    c.out.clear();
    c.streaming = false;
    s.hooks.add_log("hangup port=" + path);
    open_pty(c);
    return true;
  }
  return false;
}

}  // namespace msim_sim
