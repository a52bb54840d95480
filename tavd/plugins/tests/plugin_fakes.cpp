// Stand-ins of tel_ati_sync_cmd_send and tp_nvram_cache_read for the plug-ins' unit tests.
#include "plugin_fakes.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <tav/tav_mdm.h>
#include <tavd/tel_proxy.h>
#include <tavd_nv/tp_nvram.h>

namespace plugin_fakes {
namespace {

constexpr uint32_t kCacheSize = 0x1D0000;
constexpr uint32_t kUserSize = 0x10000;

// The result goes back to the caller unchanged, whatever the response text says.
struct Answer {
  std::string response;
  int32_t result;
};

// Guards the answers, the sent list and the refusal flag, since the plug-in may call from another
// thread. The cache arrays are outside it.
std::mutex g_mutex;
std::condition_variable g_cv;
std::map<std::string, Answer> g_answers;
std::vector<SentCommand> g_sent;
bool g_refused = false;
uint8_t g_cache[kCacheSize];
uint8_t g_user[kUserSize];

}  // namespace

// The same prefix replaces its earlier answer; prefixes of different length live side by side.
void set_answer(const std::string& prefix, const std::string& response, int32_t result) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_answers[prefix] = Answer{response, result};
}

void clear() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_answers.clear();
  g_sent.clear();
  g_refused = false;
  // Resets the shared size to that of the fake user area, 65536 bytes.
  g_js_flash_nvram_data_size = kUserSize;
}

// Returns a copy, so callers can walk it without holding the lock.
std::vector<SentCommand> sent() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_sent;
}

size_t count_sent(const std::string& prefix) {
  std::lock_guard<std::mutex> guard(g_mutex);
  size_t n = 0;
  for (const auto& c : g_sent) n += c.command.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// Counts from the last clear(), not from this call, so commands already sent are included. Returns
// false after 20 seconds.
bool wait_sent(const std::string& prefix, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_cv.wait_until(lock, deadline, [&] {
    size_t n = 0;
    for (const auto& c : g_sent) n += c.command.compare(0, prefix.size(), prefix) == 0;
    return n >= count;
  });
}

uint8_t* cache() { return g_cache; }
uint8_t* user_cache() { return g_user; }

void set_cache_refused(bool refused) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_refused = refused;
}

}  // namespace plugin_fakes

using namespace plugin_fakes;

extern "C" int32_t tel_ati_sync_cmd_send(tel_ati_sync_cmd_req_st* req, tel_ati_sync_rsp_st* rsp) {
  std::lock_guard<std::mutex> guard(g_mutex);
  const std::string command(req->command, req->length);
  // Recorded before an answer is looked up, so commands that fail are counted too.
  g_sent.push_back(SentCommand{req->phone_id, command});
  g_cv.notify_all();
  // What a command gets when no scripted prefix matches.
  Answer answer{"\r\nERROR\r\n", -1};
  size_t best = 0;
  for (const auto& a : g_answers) {
    // The longest matching prefix wins: with "AT^DFS" and "AT^DFSI" scripted, "AT^DFSI=1" gets the
    // second one's answer.
    if (command.compare(0, a.first.size(), a.first) == 0 && a.first.size() >= best) {
      answer = a.second;
      best = a.first.size();
    }
  }
  if (rsp->size > 0) {
    // One byte is kept for the terminator: a 9-character reply into a buffer of 8 gives 7
    // characters and the zero.
    const size_t n = std::min<size_t>(answer.response.size(), rsp->size - 1);
    memcpy(rsp->buffer, answer.response.data(), n);
    rsp->buffer[n] = '\0';
  }
  return answer.result;
}

extern "C" int32_t tp_nvram_cache_read(void* buffer, uint32_t length, uint32_t address,
                                       uint32_t as) {
  {
    // The lock covers only the flag, so a change of the refusal affects reads that start after it.
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_refused) return -1;
  }
  const uint8_t* base = as == NVRAM_USER_DATA_SELECT ? g_user : g_cache;
  const uint64_t size = as == NVRAM_USER_DATA_SELECT ? kUserSize : kCacheSize;
  // The sum is made in 64 bits: address 4294967295 with length 2 would wrap to 1 in 32 bits and
  // pass. A read ending exactly at the size is allowed.
  if (uint64_t{address} + length > size) return -1;
  memcpy(buffer, base + address, length);
  return 0;
}

// The NV manager's DA length: a full 640 KiB DA file.
extern "C" uint32_t tp_nvram_da_len(void) { return 0xA0000; }
