// modem-sim's control commands (sim-ctl lines) on arbitrary input, one command a line.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "control.h"
#include "tav/tav_mdm.h"

// Splits arbitrary bytes into lines and hands each one to the control parser, aborting when an
// accepted command carries fields out of range or a refused one gives no error text.
#define CHECK(c) \
  do {           \
    if (!(c)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  // The <= lets empty input still give one empty line, and text ending in a newline a last empty
  // one: "a\n" is parsed as "a" and then "".
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    msim_sim::Command cmd;
    std::string error;
    if (msim_sim::parse_control(text.substr(pos, end - pos), &cmd, &error)) {
      CHECK(cmd.phone <= 1);
      if (cmd.verb == msim_sim::Verb::kNvRead) {
        CHECK(cmd.length >= 1 && uint64_t{cmd.value} + cmd.length <= TAV_NV_CACHE_SIZE);
      }
      if (cmd.verb == msim_sim::Verb::kNvWrite) {
        CHECK(!cmd.bytes.empty() && uint64_t{cmd.value} + cmd.bytes.size() <= TAV_NV_CACHE_SIZE);
      }
      if (cmd.verb == msim_sim::Verb::kFlag) CHECK(cmd.value >= 1 && cmd.value <= 255);
    } else {
      CHECK(!error.empty());
    }
    pos = end + 1;
  }
  return 0;
}
