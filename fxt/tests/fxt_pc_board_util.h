// Helpers of the PC-mode board tests: frames built by the test itself and fxt-peer's PC role
// as a child process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>

#include "fxt_board_util.h"

namespace fxt_pc_bt {

using fxt_bt::hex_of;

constexpr char kDataPort[] = "/dev/ttyMDMFXT";
constexpr char kJournal[] = "/data/board/fxt-misc.journal";

// The frame checksum as the PC computes it: CRC-32 table (reflected polynomial) fed MSB-first
// without inversion, over the frame and four zero bytes.
inline uint32_t frame_crc(const std::string& b) {
  uint32_t t[256];
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  uint32_t crc = 0;
  auto feed = [&](uint8_t x) { crc = ((crc << 8) | x) ^ t[crc >> 24]; };
  for (unsigned char x : b) feed(x);
  for (int i = 0; i < 4; i++) feed(0);
  return crc;
}

inline std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

// The frame around a bare message, in hex.
inline std::string frame(const std::string& msg_hex) {
  const std::string msg = unhex(msg_hex);
  std::string f = le32(0xDDCCBBAAu) + le32(static_cast<uint32_t>(msg.size() + 8));
  f += std::string("\x02\x00\x00\x00", 4) + msg;
  return hex_of(f + le32(frame_crc(f)));
}

inline std::string error_frame(const char* id) {
  return frame(std::string("0F00BB") + id + "0900EE0101040001000000");
}

// fxt-peer's PC role as a child: one step a line in, one line out.
class Peer {
 public:
  bool start() {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("fxt-peer", "fxt-peer", "pc", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return pid_ > 0 && line() == "ready";
  }
  std::string step(const std::string& s) {
    fprintf(to_, "%s\n", s.c_str());
    fflush(to_);
    return line();
  }
  ~Peer() {
    if (to_ != nullptr) {
      step("quit");
      fclose(to_);
    }
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  std::string line() {
    char buf[20000];
    if (from_ == nullptr || fgets(buf, sizeof(buf), from_) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Whether modem-sim's data port received the burst (hex).
inline bool port_got(const std::string& what) {
  std::string out;
  fxt_bt::sim_ctl({"log"}, &out);
  return out.find(std::string("port=") + kDataPort + " " + what) != std::string::npos;
}

}  // namespace fxt_pc_bt
