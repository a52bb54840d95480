// A stand-in of the production-test audio module for the audio items' unit tests: it keeps
// a journal of the calls and the bytes played, which the test reads through the same handle.
#include <stddef.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {
std::mutex g_mu;
std::string g_journal;
std::vector<unsigned char> g_sink;
constexpr size_t kSinkMax = 4 * 1024 * 1024;
unsigned char g_capture = 0;

void note(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_journal.size() < kSinkMax) g_journal += line + "\n";
}
}  // namespace

extern "C" {

int codec_loop_test(int type, int enable) {
  note("loop " + std::to_string(type) + " " + std::to_string(enable));
  return 0;
}

ssize_t in_read(void* buffer, size_t bytes, int input, int mode) {
  note("in " + std::to_string(bytes) + " " + std::to_string(input) + " " + std::to_string(mode));
  memset(buffer, ++g_capture, bytes);
  usleep(1000);
  return static_cast<ssize_t>(bytes);
}

ssize_t out_write_deep_buffer(const void* buffer, size_t bytes, int output) {
  note("out " + std::to_string(bytes) + " " + std::to_string(output));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_sink.size() < kSinkMax) {
      const auto* b = static_cast<const unsigned char*>(buffer);
      g_sink.insert(g_sink.end(), b, b + bytes);
    }
  }
  usleep(1000);
  return static_cast<ssize_t>(bytes);
}

int do_input_standby(void) {
  note("standby in");
  return 0;
}

int do_output_standby(void) {
  note("standby out");
  return 0;
}

void codec_fm_hp_enable(int on) { note("fm " + std::to_string(on)); }

// For the test.
void fake_audio_reset(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_journal.clear();
  g_sink.clear();
}

// Copies of the journal and of the played bytes: their full sizes, at most max copied.
size_t fake_audio_journal(char* out, size_t max) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (out != nullptr && max > 0) memcpy(out, g_journal.data(), std::min(max, g_journal.size()));
  return g_journal.size();
}

size_t fake_audio_sink(unsigned char* out, size_t max) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (out != nullptr && max > 0 && !g_sink.empty()) memcpy(out, g_sink.data(), std::min(max, g_sink.size()));
  return g_sink.size();
}

size_t fake_audio_sink_size(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_sink.size();
}

}  // extern "C"
