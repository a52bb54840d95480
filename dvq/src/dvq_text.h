// Pure text functions of the AT relay service: command-line classification, the PC line
// assembler, address and MAC validators and the rate table. No I/O; fuzzed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// ---- Local command classification --------------------------------------------------------
enum class DvqForm { None, Set, Query, Test };

struct DvqCommand {
  // -1: not an AT^/AT+ command of the "AT"/"at" forms.
  int status = -1;
  std::string name;           // upper-cased name, at most 60 characters
  DvqForm form = DvqForm::None;
  std::string params;         // set form: the text after '=' to the end of the line
};

// Longest name compared against the table.
constexpr size_t kDvqMaxSearchLen = 60;

// Splits one received line (bytes need not be terminated; a zero byte ends the text).
DvqCommand dvq_classify(const char* line, size_t len);

// ---- PC line assembly ----------------------------------------------------------------------
// Joins the chunks read from the PC side into AT lines: a line that starts with "AT" is held
// until its carriage return arrives; held text never reaches 1024 bytes.
class DvqLineAssembler {
 public:
  static constexpr size_t kMaxPending = 1024;
  // Feeds one chunk. True when *line holds a complete line to dispatch; false when the chunk
  // was kept as pending text.
  bool feed(const char* chunk, size_t len, std::string* line);
  bool pending() const { return !pending_.empty(); }
  void reset() { pending_.clear(); }

 private:
  std::string pending_;
};

// ---- Validators ----------------------------------------------------------------------------
// Four decimal numbers 0..255 that print back as the same text ("%d.%d.%d.%d").
bool dvq_is_dotted_address(const char* text, uint8_t octets[4] = nullptr);
// Converts with inet_addr and is neither 0.0.0.0 nor 255.255.255.255; *host gets the value
// in host order.
bool dvq_is_usable_address(const char* text, uint32_t* host = nullptr);
// Six upper-case two-digit hex numbers separated by colons.
bool dvq_is_mac_text(const char* text);
// Address and netmask check of a bridge or interface address: 0 valid, else 101, 102 or 103
// (the CME error to answer).
int dvq_check_address_netmask(const char* address, const char* netmask);
// DHCP range text "start:end": 0 valid, 100 or 101 (the CME error to answer).
int dvq_check_dhcp_range(const char* text);

// ---- Line speeds ---------------------------------------------------------------------------
// Decimal rate -> terminal speed (B...), 115200 for any other value.
uint32_t dvq_rate_to_speed(long rate);
// Terminal speed -> decimal rate, 115200 for any speed not in the table.
long dvq_speed_to_rate(uint32_t speed);

// ---- OTA broadcast answers ----------------------------------------------------------------
// Size of the OTA broadcast record and the offsets of its fields.
constexpr size_t kDvqOtaRecordSize = 1104;
// Whether a datagram received after an OTA request is its answer: exactly one record, the
// head "InBroadcast" and, when the target is a dotted address, sent from that address
// (from_addr in network order). When it is and value is given, the answer's value text is
// copied into value (value_size bytes, always terminated, cut at the field's end).
bool dvq_ota_answer_accepted(const void* data, size_t len, const char* target, uint32_t from_addr,
                             char* value, size_t value_size);
