// Stand-ins of the telephony proxy and the NV cache for the plug-ins' unit tests: the test
// scripts the modem's answers and fills the cache; the fakes record every command sent.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace plugin_fakes {

struct SentCommand {
  uint32_t phone_id;
  std::string command;
};

// The answer to commands starting with prefix: response text and proxy result.
void set_answer(const std::string& prefix, const std::string& response, int32_t result);
void clear();
std::vector<SentCommand> sent();
// Waits (generous deadline) until `count` commands starting with prefix were sent.
bool wait_sent(const std::string& prefix, size_t count);
size_t count_sent(const std::string& prefix);

// The fake NV cache (0x1D0000 bytes, internal space; user data after it, 0x10000 bytes, the
// user-data size that clear() sets) and refusal switch; the DA length is 0xA0000.
uint8_t* cache();
uint8_t* user_cache();
void set_cache_refused(bool refused);

}  // namespace plugin_fakes
