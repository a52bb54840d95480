// Modem side of a 27.010 link for the multiplexer tests: its own FCS (bit by bit, not the
// daemon's table), advanced-option frame building and parsing, and a socket pair whose one
// end the instance under test uses as its device.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mux_peer {

using Bytes = std::vector<uint8_t>;

// FCS register update, bit by bit: reflected polynomial x^8 + x^2 + x + 1.
inline uint8_t fcs_reg(const Bytes& octets) {
  uint8_t reg = 0xFF;
  for (uint8_t o : octets) {
    reg ^= o;
    for (int b = 0; b < 8; ++b) reg = (reg & 1) ? static_cast<uint8_t>((reg >> 1) ^ 0xE0) : reg >> 1;
  }
  return reg;
}
inline uint8_t fcs(const Bytes& covered) { return static_cast<uint8_t>(0xFF - fcs_reg(covered)); }

inline void put_esc(Bytes& out, uint8_t o) {
  if (o == 0x7E || o == 0x7D) {
    out.push_back(0x7D);
    out.push_back(static_cast<uint8_t>(o ^ 0x20));
  } else {
    out.push_back(o);
  }
}

// One advanced-option frame; bad_fcs spoils the FCS.
inline Bytes frame(uint8_t address, uint8_t control, const Bytes& info = {}, bool bad_fcs = false) {
  Bytes out{0x7E};
  put_esc(out, address);
  put_esc(out, control);
  for (uint8_t o : info) put_esc(out, o);
  uint8_t f = fcs({address, control});
  if (bad_fcs) f ^= 0x55;
  put_esc(out, f);
  out.push_back(0x7E);
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Frame {
  uint8_t address;
  uint8_t control;
  Bytes info;
  bool operator==(const Frame& o) const {
    return address == o.address && control == o.control && info == o.info;
  }
};

// The peer end of the device: everything the instance writes is kept, as raw bytes and as
// parsed frames.
class Peer {
 public:
  Peer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      device_fd_ = fds[0];
      fd_ = fds[1];
    }
    reader_ = std::thread([this] { run(); });
  }
  ~Peer() {
    stop_ = true;
    reader_.join();
    if (fd_ >= 0) close(fd_);
    if (device_fd_ >= 0) close(device_fd_);
  }
  int device_fd() const { return device_fd_; }

  void send(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = write(fd_, b.data() + done, b.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  Bytes raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t bad_frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_;
  }
  bool has(const Frame& f) {
    for (const auto& g : frames()) {
      if (g == f) return true;
    }
    return false;
  }
  size_t count(const Frame& f) {
    size_t n = 0;
    for (const auto& g : frames()) n += g == f ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_.clear();
    frames_.clear();
    cur_.clear();
    esc_ = false;
  }

 private:
  void run() {
    uint8_t buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      for (ssize_t i = 0; i < n; ++i) {
        raw_.push_back(buf[i]);
        parse(buf[i]);
      }
    }
  }
  void parse(uint8_t b) {
    if (b == 0x7E) {
      if (cur_.size() >= 3) {
        Bytes covered{cur_[0], cur_[1]};
        covered.push_back(cur_.back());
        if (fcs_reg(covered) == 0xCF) {
          frames_.push_back({cur_[0], cur_[1], Bytes(cur_.begin() + 2, cur_.end() - 1)});
        } else {
          ++bad_;
        }
      }
      cur_.clear();
      esc_ = false;
      return;
    }
    if (b == 0x7D) {
      esc_ = true;
      return;
    }
    cur_.push_back(esc_ ? static_cast<uint8_t>(b ^ 0x20) : b);
    esc_ = false;
  }

  int device_fd_ = -1;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  Bytes raw_;
  Bytes cur_;
  bool esc_ = false;
  std::vector<Frame> frames_;
  size_t bad_ = 0;
};

}  // namespace mux_peer
