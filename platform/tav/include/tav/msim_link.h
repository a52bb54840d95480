// Link between the modem-side libraries (modem access, telephony) and the modem processor
// (modem-sim on the host board): the nodes it keeps, the packet format of its modem socket
// and the shared state page.
//
// Nodes, under TAV_MSIM_DIR ("/dev/msim"; the environment variable TAV_MSIM_DIR moves them
// for tests that run outside a board):
//   modem.sock  SOCK_SEQPACKET; one connection per client: the modem manager, and one per
//               phone and AT channel of the telephony libraries (channel 0 = the phone's own
//               command channel, which also carries unsolicited results and line-state flags)
//   ctl.sock    SOCK_STREAM; text control protocol of sim-ctl
//   state       shared state page (msim_state_st), made complete before it is renamed in place
//   nvcache     modem NV cache, TAV_NV_CACHE_SIZE bytes, shared mapping
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#define TAV_MSIM_DIR "/dev/msim"

namespace msim {

constexpr uint32_t kMagic = 0x4D53494Du;  // "MSIM"
constexpr size_t kMaxPayload = 60000;

enum MsgType : uint16_t {
  kHello = 1,     // client -> modem: phone, channel; payload = client kind ("tel" or "mdm")
  kHelloAck = 2,  // modem -> client: result 0 or negative (start-up fault)
  kAt = 3,        // client -> modem: AT bytes; flags kFlagSync for a synchronous command
  kAtRsp = 4,     // modem -> client: one chunk of an answer; flags kFlagLast on the last one
  kUrc = 5,       // modem -> client (channel 0): unsolicited result text
  kLineFlag = 6,  // modem -> client (channel 0): result = line-state flag for `channel`
  kCeer = 7,      // modem -> client (channel 0): call-end text for `channel`
  kMdmReq = 8,    // client -> modem: channel = MdmOp; payload = arguments
  kMdmRsp = 9,    // modem -> client: result
};

enum MsgFlags : uint16_t {
  kFlagSync = 1,
  kFlagLast = 2,
};

enum MdmOp : uint32_t {
  kMdmInit = 1,
  kMdmStart = 2,
  kMdmException = 3,
  kMdmUsimVoltage = 4,  // payload: two bytes
  kMdmOpen = 5,
};

struct Header {
  uint32_t magic;
  uint16_t type;
  uint16_t flags;
  uint32_t phone;
  uint32_t channel;
  uint32_t op_id;
  int32_t result;
  uint32_t length;  // payload bytes following the header
};
static_assert(sizeof(Header) == 28, "link header layout");

// Faults a test can switch on (msim_state_st::fail_mask).
enum FailBits : uint32_t {
  kFailMdmInit = 1u << 0,
  kFailTelInit0 = 1u << 1,
  kFailTelInit1 = 1u << 2,
  kFailQueryStatus = 1u << 3,
};

struct State {
  uint32_t magic;
  uint32_t version;
  std::atomic<uint32_t> modem_status;  // TAV_MODEM_STATUS_*
  std::atomic<uint32_t> fail_mask;     // FailBits
  std::atomic<uint32_t> pid;           // modem-sim's process id
  std::atomic<uint32_t> resets;        // counts modem resets
  // Offsets of the two dump-flag words in the modem's "/dev/modem" file (0 = not published).
  std::atomic<uint32_t> pl_dump_flag_addr;
  std::atomic<uint32_t> pl1_dump_flag_addr;
  uint8_t reserved[4096 - 32];
};
static_assert(sizeof(State) == 4096, "state page layout");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics");

// Folder of the nodes (TAV_MSIM_DIR or its environment override).
const std::string& dir();
std::string node(const char* name);

// Sends one packet. -> true when sent whole.
bool send_packet(int fd, const Header& head, const void* payload, size_t length);
// Receives one packet, waiting up to timeout_ms (< 0: no limit). -> 1 received, 0 time-out,
// -1 closed or broken (bad magic or length).
int recv_packet(int fd, Header* head, std::vector<uint8_t>* payload, int timeout_ms);

// Connects to the modem socket and says hello, waiting up to wait_ms for modem-sim to come
// up. -> descriptor, or -1 (no modem, *result = -1) or -2 (modem refused, *result = its code).
int connect_modem(uint32_t phone, uint32_t channel, const char* kind, int wait_ms,
                  int32_t* result);

// The shared state page, mapped read-write on first use; waits up to wait_ms for it.
// -> nullptr when modem-sim never made it.
State* state(int wait_ms);

}  // namespace msim
