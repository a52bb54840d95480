// Control protocol of modem-sim (sim-ctl): one command a line; the reply is zero or more data
// lines followed by "OK" or "ERROR <reason>".
//
//   ping                               liveness
//   set PATTERN => RESPONSE            answer for matching commands (table syntax)
//   unset PATTERN                      remove an answer set with `set`
//   table PATH                         load a table file (bad lines are reported, the rest kept)
//   table-errors                       bad lines of the last table load
//   urc PHONE TEXT                     unsolicited result to a phone (escapes allowed)
//   flag PHONE CHANNEL FLAG            line-state flag (1..255) for an AT channel
//   ceer PHONE CHANNEL TEXT            call-end text for an AT channel
//   delay PATTERN MS                   answer matching commands after MS milliseconds
//   drop PATTERN [COUNT]               give no answer (COUNT times, default always)
//   split PATTERN BYTES                send matching answers in chunks of BYTES
//   faults-clear                       remove every delay, drop and split
//   fail CALL on|off [PHONE]           CALL: tp_mdm_init, tel_init, at_modem_query_status
//   status VALUE                       modem status reported to at_modem_query_status
//   hangup PHONE [CHANNEL]             close the phone's link connections (or one channel)
//   hangup PATH                        hang up a port (its pseudo-terminal is made anew)
//   send PATH TEXT                     write TEXT (escapes allowed) out on a port
//   reset                              modem reset: links closed, `set` answers, faults and
//                                      status back to their start values
//   log [clear]                        received lines: seq, phone, channel, operation id, text
//   wait TEXT [TIMEOUT_MS]             wait until a log entry contains TEXT (default 10000)
//   nv-read OFFSET LENGTH              hex dump of the NV cache (at most 4096 bytes)
//   nv-write OFFSET HEX                write bytes into the NV cache
//   clients                            connected link clients
//   frame ID [HEX]                     answer of the production-test data port to a frame
//                                      of command ID (no HEX: no answer)
// The modem log channels (/dev/ykn9 pf and pfm, /dev/ykn10 hls, /dev/TPC0, /dev/TPC1):
//   elog-answer ID on|off|MS           answer requests of id ID (pf control type, hls or phy
//                                      message id; decimal or 0x hex) / withhold / delay them
//   elog-cause CAUSE [COUNT]           the next COUNT (1) hls access confirmations carry CAUSE
//   elog-ind                           unsolicited hls access indication (12028)
//   elog-stream CHANNEL SIZE TOTAL RATE [garbage] [bytewise]
//                                      after a confirmed access CHANNEL (pf, hls, phy0, phy1)
//                                      streams TOTAL bytes of SIZE-byte frames, RATE frames a
//                                      second (0: at once); garbage between frames, one-byte
//                                      writes
//   elog-stats CHANNEL                 "sent=N crc=XXXXXXXX up=N" of the channel
//   elog-flag WORD [VALUE]             read / set dump-flag word 0 (PL) or 1 (PL1) of /dev/modem
//   elog-reset                         answers, causes, streams, counters and uplink files reset
#pragma once

#include <stdint.h>

#include <string>

namespace msim_sim {

enum class Verb {
  kPing, kSet, kUnset, kTable, kTableErrors, kUrc, kFlag, kCeer, kDelay, kDrop, kSplit, kFaultsClear, kFail,
  kStatus, kHangupPhone, kHangupPort, kReset, kLog, kLogClear, kWait, kNvRead, kNvWrite, kClients, kFrame,
  kSendPort,
  // modem log channels
  kElogAnswer, kElogCause, kElogInd, kElogStream, kElogStats, kElogFlag, kElogReset,
};

enum class FailCall { kMdmInit, kTelInit, kQueryStatus };

struct Command {
  Verb verb = Verb::kPing;
  std::string pattern;   // set, unset, delay, drop, split
  std::string text;      // decoded: set response, urc/ceer text, wait text; table path; port
  std::string bytes;     // nv-write data; send text
  uint32_t phone = 0;
  uint32_t channel = 0;  // flag, ceer, hangup (kAllChannels = every channel)
  uint32_t value = 0;    // flag value, delay ms, drop count (0 = always), split bytes,
                         // status, wait time-out, nv offset
  uint32_t length = 0;   // nv-read length
  FailCall call = FailCall::kMdmInit;
  bool on = false;
  bool all_phones = true;  // fail tel_init without a phone
  // modem log channels: text = channel (elog-stream, elog-stats); value = request id, cause,
  // frame size or word; length = delay ms, count, total or flag value; on = answered /
  // value given
  uint32_t rate = 0;
  bool garbage = false;
  bool bytewise = false;
};

constexpr uint32_t kAllChannels = 0xFFFFFFFFu;
constexpr uint32_t kNvLimit = 0x1D0000u;  // NV cache size
constexpr size_t kMaxControlLine = 20000;

// Parses one control line (without its line feed). -> false with *error on a bad command.
bool parse_control(const std::string& line, Command* cmd, std::string* error);

}  // namespace msim_sim
