// Parser of modem-sim's control commands.
#include "control.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "at_table.h"
#include "tav/tav_mdm.h"

namespace msim_sim {
namespace {

// The nv-read and nv-write range checks below use kNvLimit, so the build stops if it no longer
// equals the size of the real cache.
static_assert(kNvLimit == TAV_NV_CACHE_SIZE, "NV cache size");

// Splits off the first blank-separated word of *rest.
std::string next_word(std::string* rest) {
  // Only a space separates words; a tab stays part of the word. An empty result means that nothing
  // is left, which the callers read as an argument not given. For "a  b" the first call returns
  // "a" and leaves " b", whose leading blank the next call skips.
  size_t b = rest->find_first_not_of(' ');
  if (b == std::string::npos) {
    rest->clear();
    return "";
  }
  size_t e = rest->find(' ', b);
  std::string word = rest->substr(b, e == std::string::npos ? std::string::npos : e - b);
  *rest = e == std::string::npos ? "" : rest->substr(e + 1);
  return word;
}

std::string strip(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Accepts plain decimal digits only, with no sign or blank. Ten digits at most keep the value
// below 10^10, so strtoull cannot overflow and the range is checked before the cast to 32 bits. An
// empty word fails, so a missing argument gets the same message as a bad one. *out is written only
// on success.
bool to_u32(const std::string& word, uint32_t min, uint32_t max, uint32_t* out) {
  if (word.empty() || word.size() > 10) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  unsigned long long v = strtoull(word.c_str(), nullptr, 10);
  if (v < min || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool phone_word(const std::string& word, uint32_t* phone, std::string* error) {
  if (!to_u32(word, 0, 1, phone)) {
    *error = "phone must be 0 or 1";
    return false;
  }
  return true;
}

bool channel_word(const std::string& word, uint32_t* channel, std::string* error) {
  if (!to_u32(word, 0, 255, channel)) {
    *error = "channel must be 0..255";
    return false;
  }
  return true;
}

bool pattern_word(const std::string& word, std::string* pattern, std::string* error) {
  Rule probe;
  if (word.empty()) {
    *error = "missing pattern";
    return false;
  }
  // The pattern rules of the table apply.
  if (!parse_rule(word + " => x", &probe, error)) return false;
  *pattern = probe.pattern;
  return true;
}

bool text_rest(const std::string& rest, std::string* text, std::string* error) {
  // Outer blanks go before the escapes are decoded, so text that must start or end with a blank
  // has to write it as \x20.
  std::string raw = strip(rest);
  if (raw.empty()) {
    *error = "missing text";
    return false;
  }
  return unescape(raw, text, error);
}

// Called last by the commands with a fixed number of arguments, so that a surplus word is an error
// and not silently ignored. The echoed text is escaped and then cut to 40 characters, which keeps
// the message short and printable.
bool no_more(const std::string& rest, std::string* error) {
  if (!strip(rest).empty()) {
    *error = "unexpected text after the command: " + escape(strip(rest)).substr(0, 40);
    return false;
  }
  return true;
}

// A number in decimal or, after 0x, hexadecimal.
bool to_id(const std::string& word, uint32_t* out) {
  // A bare "0x" is too short to count as hex and then fails as decimal because of the 'x'. Hex
  // digits without the prefix, such as "1F", fail too.
  const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  const std::string digits = hex ? word.substr(2) : word;
  if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
  for (char c : digits) {
    if (!(hex ? isxdigit(static_cast<unsigned char>(c)) : isdigit(static_cast<unsigned char>(c)))) return false;
  }
  const unsigned long long v = strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  // Only decimal input can get here with too much: eight hex digits fit 32 bits, but ten decimal
  // digits reach 9999999999.
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// "pfm" is stored as "pf", so the code that runs the command sees one name for both spellings.
bool log_channel_word(const std::string& word, std::string* out, std::string* error) {
  if (word != "pf" && word != "pfm" && word != "hls" && word != "phy0" && word != "phy1") {
    *error = "channel must be pf, pfm, hls, phy0 or phy1";
    return false;
  }
  *out = word == "pfm" ? "pf" : word;
  return true;
}

// The modem log channel verbs.
bool parse_elog(const std::string& verb, std::string rest, Command* cmd, std::string* error) {
  // rest is a copy, so the words taken here do not change the caller's string. In a failed branch
  // *cmd may already hold the verb and some values.
  if (verb == "elog-answer") {
    cmd->verb = Verb::kElogAnswer;
    if (!to_id(next_word(&rest), &cmd->value)) {
      *error = "elog-answer needs a request id";
      return false;
    }
    const std::string mode = next_word(&rest);
    // A delay also counts as on: "250" gives on = true and length = 250. For "on" and "off" the
    // number is not parsed and length keeps the value Command() gave it.
    cmd->on = mode != "off";
    if (mode != "on" && mode != "off" && !to_u32(mode, 0, 600000, &cmd->length)) {
      *error = "elog-answer mode must be on, off or a delay of 0..600000 ms";
      return false;
    }
    return no_more(rest, error);
  }
  if (verb == "elog-cause") {
    cmd->verb = Verb::kElogCause;
    if (!to_u32(next_word(&rest), 0, 255, &cmd->value)) {
      *error = "cause must be 0..255";
      return false;
    }
    const std::string count = next_word(&rest);
    // Without a count the cause applies once; the default stands before the parse, which
    // overwrites it only when a count is given.
    cmd->length = 1;
    if (!count.empty() && !to_u32(count, 1, 1000, &cmd->length)) {
      *error = "count must be 1..1000";
      return false;
    }
    return no_more(rest, error);
  }
  if (verb == "elog-ind" || verb == "elog-reset") {
    cmd->verb = verb == "elog-ind" ? Verb::kElogInd : Verb::kElogReset;
    return no_more(rest, error);
  }
  if (verb == "elog-stream") {
    cmd->verb = Verb::kElogStream;
    if (!log_channel_word(next_word(&rest), &cmd->text, error)) return false;
    // The || chain runs left to right, so the words are taken in the order SIZE, TOTAL, RATE and
    // the first bad one stops it. The TOTAL limit 1073741824 has ten digits, just within what
    // to_u32 accepts.
    if (!to_u32(next_word(&rest), 1, 60000, &cmd->value) ||
        !to_u32(next_word(&rest), 0, 1u << 30, &cmd->length) ||
        !to_u32(next_word(&rest), 0, 100000, &cmd->rate)) {
      *error = "elog-stream needs SIZE 1..60000, TOTAL 0..2^30 and RATE 0..100000";
      return false;
    }
    // The options may come in any order or be repeated. The loop runs until no word is left, so
    // no_more is not needed after it.
    for (std::string w = next_word(&rest); !w.empty(); w = next_word(&rest)) {
      if (w == "garbage") {
        cmd->garbage = true;
      } else if (w == "bytewise") {
        cmd->bytewise = true;
      } else {
        *error = "elog-stream options are garbage and bytewise";
        return false;
      }
    }
    return true;
  }
  if (verb == "elog-stats") {
    cmd->verb = Verb::kElogStats;
    if (!log_channel_word(next_word(&rest), &cmd->text, error)) return false;
    return no_more(rest, error);
  }
  if (verb == "elog-flag") {
    cmd->verb = Verb::kElogFlag;
    if (!to_u32(next_word(&rest), 0, 1, &cmd->value)) {
      *error = "word must be 0 or 1";
      return false;
    }
    const std::string value = next_word(&rest);
    // Here on tells whether a value was given at all, which keeps an explicit 0 apart from a
    // missing value.
    cmd->on = !value.empty();
    if (cmd->on && !to_id(value, &cmd->length)) {
      *error = "value must be a 32-bit number";
      return false;
    }
    return no_more(rest, error);
  }
  *error = "unknown command '" + escape(verb).substr(0, 40) + "'";
  return false;
}

}  // namespace

// *cmd is reset first, so nothing from an earlier command leaks into this one. A failed parse can
// leave it partly filled; its content counts only when the result is true.
bool parse_control(const std::string& line, Command* cmd, std::string* error) {
  *cmd = Command();
  if (line.size() > kMaxControlLine) {
    *error = "command line too long";
    return false;
  }
  for (unsigned char c : line) {
    // A CR or LF is refused too, so the line must come without its line end. Tabs pass because
    // parse_rule trims them around a pattern and allows them inside a response. Bytes from 0x80 up
    // pass as well.
    if (c < 0x20 && c != '\t') {
      *error = "control byte in the command line";
      return false;
    }
  }
  std::string rest = line;
  const std::string verb = next_word(&rest);
  if (verb == "ping") {
    cmd->verb = Verb::kPing;
    return no_more(rest, error);
  }
  if (verb == "set") {
    cmd->verb = Verb::kSet;
    Rule rule;
    // The rest goes in unstripped, because trailing blanks belong to the response: "set AT =>
    // \r\n> " must keep its last blank to open a text prompt.
    if (!parse_rule(rest, &rule, error)) return false;
    cmd->pattern = rule.pattern;
    cmd->text = rule.response;
    return true;
  }
  if (verb == "unset") {
    cmd->verb = Verb::kUnset;
    // Takes the whole rest, so a pattern with inner blanks can be removed. delay, split and drop
    // take a single word, as more arguments follow the pattern.
    if (!pattern_word(strip(rest), &cmd->pattern, error)) return false;
    return true;
  }
  if (verb == "table") {
    cmd->verb = Verb::kTable;
    // The whole rest is the path, so it may hold blanks; the port paths of send and hangup are
    // single words.
    cmd->text = strip(rest);
    if (cmd->text.empty() || cmd->text[0] != '/') {
      *error = "table needs an absolute path";
      return false;
    }
    return true;
  }
  if (verb == "table-errors") {
    cmd->verb = Verb::kTableErrors;
    return no_more(rest, error);
  }
  if (verb == "urc") {
    cmd->verb = Verb::kUrc;
    if (!phone_word(next_word(&rest), &cmd->phone, error)) return false;
    // Everything after the phone is the message, inner blanks included, so no_more has nothing to
    // check here.
    return text_rest(rest, &cmd->text, error);
  }
  if (verb == "flag") {
    cmd->verb = Verb::kFlag;
    if (!phone_word(next_word(&rest), &cmd->phone, error)) return false;
    if (!channel_word(next_word(&rest), &cmd->channel, error)) return false;
    if (!to_u32(next_word(&rest), 1, 255, &cmd->value)) {
      *error = "flag must be 1..255";
      return false;
    }
    return no_more(rest, error);
  }
  if (verb == "ceer") {
    cmd->verb = Verb::kCeer;
    if (!phone_word(next_word(&rest), &cmd->phone, error)) return false;
    if (!channel_word(next_word(&rest), &cmd->channel, error)) return false;
    return text_rest(rest, &cmd->text, error);
  }
  if (verb == "delay" || verb == "split") {
    cmd->verb = verb == "delay" ? Verb::kDelay : Verb::kSplit;
    if (!pattern_word(next_word(&rest), &cmd->pattern, error)) return false;
    // Both commands store their number in value; the verb tells whether it means milliseconds or
    // bytes, and each has its own upper limit.
    const uint32_t max = verb == "delay" ? 600000 : 60000;
    if (!to_u32(next_word(&rest), 1, max, &cmd->value)) {
      *error = verb == "delay" ? "delay must be 1..600000 ms" : "split must be 1..60000 bytes";
      return false;
    }
    return no_more(rest, error);
  }
  if (verb == "drop") {
    cmd->verb = Verb::kDrop;
    if (!pattern_word(next_word(&rest), &cmd->pattern, error)) return false;
    std::string count = next_word(&rest);
    // Without a count, value stays as Command() set it.
    if (!count.empty() && !to_u32(count, 1, 1000000, &cmd->value)) {
      *error = "drop count must be 1..1000000";
      return false;
    }
    return no_more(rest, error);
  }
  if (verb == "faults-clear") {
    cmd->verb = Verb::kFaultsClear;
    return no_more(rest, error);
  }
  if (verb == "fail") {
    cmd->verb = Verb::kFail;
    const std::string call = next_word(&rest);
    if (call == "tp_mdm_init") {
      cmd->call = FailCall::kMdmInit;
    } else if (call == "tel_init") {
      cmd->call = FailCall::kTelInit;
    } else if (call == "at_modem_query_status") {
      cmd->call = FailCall::kQueryStatus;
    } else {
      *error = "fail: call must be tp_mdm_init, tel_init or at_modem_query_status";
      return false;
    }
    const std::string state = next_word(&rest);
    if (state != "on" && state != "off") {
      *error = "fail: say on or off";
      return false;
    }
    cmd->on = state == "on";
    std::string phone = next_word(&rest);
    if (!phone.empty()) {
      // Only tel_init can be failed for one phone. all_phones is cleared only when a valid phone
      // is named, so without one the setting of Command() stands.
      if (cmd->call != FailCall::kTelInit) {
        *error = "fail: a phone is given only for tel_init";
        return false;
      }
      if (!phone_word(phone, &cmd->phone, error)) return false;
      cmd->all_phones = false;
    }
    return no_more(rest, error);
  }
  if (verb == "status") {
    cmd->verb = Verb::kStatus;
    if (!to_u32(next_word(&rest), 0, 255, &cmd->value)) {
      *error = "status must be 0..255";
      return false;
    }
    return no_more(rest, error);
  }
  if (verb == "hangup") {
    const std::string target = next_word(&rest);
    // A leading '/' selects a port by path; anything else must be phone 0 or 1, so a missing
    // target ends in the phone error.
    if (!target.empty() && target[0] == '/') {
      cmd->verb = Verb::kHangupPort;
      cmd->text = target;
      return no_more(rest, error);
    }
    cmd->verb = Verb::kHangupPhone;
    if (!phone_word(target, &cmd->phone, error)) return false;
    std::string channel = next_word(&rest);
    // Set before the optional word is parsed, so "hangup 0" covers the channels together and
    // "hangup 0 3" only channel 3.
    cmd->channel = kAllChannels;
    if (!channel.empty() && !channel_word(channel, &cmd->channel, error)) return false;
    return no_more(rest, error);
  }
  if (verb == "send") {
    cmd->verb = Verb::kSendPort;
    // The port path goes to text and the decoded payload to bytes, since this command carries two
    // strings.
    cmd->text = next_word(&rest);
    if (cmd->text.empty() || cmd->text[0] != '/') {
      *error = "send needs a port path";
      return false;
    }
    return text_rest(rest, &cmd->bytes, error);
  }
  if (verb == "reset") {
    cmd->verb = Verb::kReset;
    return no_more(rest, error);
  }
  if (verb == "log") {
    std::string sub = next_word(&rest);
    if (sub.empty()) {
      cmd->verb = Verb::kLog;
    } else if (sub == "clear") {
      cmd->verb = Verb::kLogClear;
    } else {
      *error = "log: only 'log' or 'log clear'";
      return false;
    }
    return no_more(rest, error);
  }
  if (verb == "wait") {
    cmd->verb = Verb::kWait;
    // The text is one word because a time-out may follow it, so a blank inside must be escaped:
    // "wait a\x20b 500" waits for "a b" for 500 ms.
    std::string text = next_word(&rest);
    if (text.empty()) {
      *error = "wait: missing text";
      return false;
    }
    if (!unescape(text, &cmd->text, error)) return false;
    // Ten seconds unless the command gives its own time-out.
    cmd->value = 10000;
    std::string ms = next_word(&rest);
    if (!ms.empty() && !to_u32(ms, 1, 600000, &cmd->value)) {
      *error = "wait: time-out must be 1..600000 ms";
      return false;
    }
    return no_more(rest, error);
  }
  if (verb == "nv-read" || verb == "nv-write") {
    if (!to_u32(next_word(&rest), 0, kNvLimit - 1, &cmd->value)) {
      *error = "offset outside the NV cache";
      return false;
    }
    if (verb == "nv-read") {
      cmd->verb = Verb::kNvRead;
      if (!to_u32(next_word(&rest), 1, 4096, &cmd->length)) {
        *error = "length must be 1..4096";
        return false;
      }
      // Added in 64 bits so that the sum cannot wrap. From offset kNvLimit - 1 a length of 1 still
      // fits and a length of 2 does not.
      if (static_cast<uint64_t>(cmd->value) + cmd->length > kNvLimit) {
        *error = "range runs past the NV cache";
        return false;
      }
      return no_more(rest, error);
    }
    cmd->verb = Verb::kNvWrite;
    const std::string hex = next_word(&rest);
    // Two digits make a byte, so 8192 digits are the 4096 bytes named in the message, and an odd
    // count would leave half a byte.
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 8192) {
      *error = "data must be an even number of hex digits (at most 4096 bytes)";
      return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
      char pair[3] = {hex[i], hex[i + 1], 0};
      char* end = nullptr;
      long v = strtol(pair, &end, 16);
      // strtol alone would take a blank or a sign as the first character, as in "+5"; isxdigit
      // refuses that. The end test catches a bad second character, as in "5g". "4F" gives 79.
      if (end != pair + 2 || !isxdigit(static_cast<unsigned char>(pair[0]))) {
        *error = "data must be hex digits";
        return false;
      }
      cmd->bytes.push_back(static_cast<char>(v));
    }
    // The size is known only after decoding, so the range is checked here; until then bytes may
    // hold data that does not fit.
    if (static_cast<uint64_t>(cmd->value) + cmd->bytes.size() > kNvLimit) {
      *error = "range runs past the NV cache";
      return false;
    }
    return no_more(rest, error);
  }
  if (verb == "frame") {
    // frame ID [HEX]: the bytes the data port answers to a frame of that command id; without
    // HEX the id gets no answer again.
    cmd->verb = Verb::kFrame;
    const std::string id = next_word(&rest);
    char* end = nullptr;
    const long v = strtol(id.c_str(), &end, 10);
    // A number too big for long comes back as LONG_MAX and fails the upper limit. The *end test
    // refuses trailing characters such as "12a".
    if (id.empty() || *end != '\0' || v < 0 || v > 255) {
      *error = "frame needs a command id 0..255";
      return false;
    }
    cmd->value = static_cast<uint32_t>(v);
    const std::string hex = next_word(&rest);
    // Unlike for nv-write, an empty HEX passes: 0 is even, the loop does not run and bytes stays
    // empty.
    if (hex.size() % 2 != 0 || hex.size() > 8192) {
      *error = "data must be an even number of hex digits (at most 4096 bytes)";
      return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
      char pair[3] = {hex[i], hex[i + 1], 0};
      char* e = nullptr;
      const long b = strtol(pair, &e, 16);
      if (e != pair + 2 || !isxdigit(static_cast<unsigned char>(pair[0]))) {
        *error = "data must be hex digits";
        return false;
      }
      cmd->bytes.push_back(static_cast<char>(b));
    }
    return no_more(rest, error);
  }
  if (verb == "clients") {
    cmd->verb = Verb::kClients;
    return no_more(rest, error);
  }
  // Comes after the other verbs and hands over whatever begins with "elog-"; parse_elog reports
  // the ones it does not know itself.
  if (verb.compare(0, 5, "elog-") == 0) return parse_elog(verb, rest, cmd, error);
  // A line that is empty or holds only blanks gives an empty verb and so lands here.
  if (verb.empty()) {
    *error = "empty command";
  } else {
    *error = "unknown command '" + escape(verb).substr(0, 40) + "'";
  }
  return false;
}

}  // namespace msim_sim
