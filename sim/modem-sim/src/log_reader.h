// modem-sim's reader of what the host writes on a modem log channel: splits the bytes into
// request frames of the channel's format (pf, hls, phy) and the bytes between them (filter
// data). The host side's own frame parser is not used here: this is the modem's view.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace msim_sim {

enum class LogFormat { kPf, kHls, kPhy };

struct LogFrame {
  uint32_t id = 0;     // pf: control type; hls: message id; phy: message id
  std::string bytes;   // the whole frame
};

class LogRequestReader {
 public:
  explicit LogRequestReader(LogFormat format) : format_(format) {}
  // Takes host bytes. Complete frames are appended to *frames, bytes outside frames to *other;
  // a possible frame start that is not complete yet waits for the next call.
  void feed(const uint8_t* data, size_t size, std::vector<LogFrame>* frames, std::string* other);
  void clear() { pending_.clear(); }
  size_t pending() const { return pending_.size(); }

  static size_t header_size(LogFormat format);
  // The whole length of a frame whose header is in h (header_size bytes), 0 when h holds no
  // frame header of the format.
  static size_t frame_length(LogFormat format, const uint8_t* h);
  // Whether the first n (< header size) bytes can start a frame header.
  static bool may_start(LogFormat format, const uint8_t* p, size_t n);

 private:
  LogFormat format_;
  std::string pending_;
};

// Request ids of the three formats.
constexpr uint32_t kPfAccessReq = 10, kPfReleaseReq = 12, kPfAccessAck = 18, kPfReleaseCnf = 20,
                   kPfAccessCnf = 26;
constexpr uint32_t kHlsAccessReq = 12026, kHlsAccessCnf = 12027, kHlsAccessInd = 12028,
                   kHlsReleaseReq = 12029, kHlsReleaseCnf = 12086, kHlsAccessIndReply = 12087,
                   kHlsPrintCtrl = 12182, kHlsSleepReq = 12227, kHlsSleepCnf = 12228;
constexpr uint32_t kPhyAccessReq = 0x80820006u, kPhyReleaseReq = 0x80820007u,
                   kPhyAccessCnf = 0x80000004u, kPhyReleaseCnf = 0x80000005u;

// Frames modem-sim sends.
std::string pf_frame(uint8_t control, uint8_t data_type, const std::string& payload);
std::string hls_frame(uint32_t id, const std::string& payload, uint32_t time_stamp);
std::string phy_frame(uint32_t id, const std::string& payload, uint32_t time_stamp = 0);

}  // namespace msim_sim
