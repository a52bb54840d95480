// modem-sim's reader of the host's modem log requests on arbitrary bytes of each format, cut
// at arbitrary points: frames come out whole and of a valid header, every byte is accounted for.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "log_reader.h"

#define CHECK(c) \
  do {           \
    if (!(c)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = data[0] ? data[0] : size;
  data += 1;
  size -= 1;
  for (msim_sim::LogFormat f : {msim_sim::LogFormat::kPf, msim_sim::LogFormat::kHls, msim_sim::LogFormat::kPhy}) {
    msim_sim::LogRequestReader reader(f);
    std::vector<msim_sim::LogFrame> frames;
    std::string other;
    for (size_t off = 0; off < size; off += cut) {
      size_t n = size - off < cut ? size - off : cut;
      reader.feed(data + off, n, &frames, &other);
    }
    size_t total = other.size() + reader.pending();
    for (const msim_sim::LogFrame& fr : frames) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(fr.bytes.data());
      CHECK(fr.bytes.size() >= msim_sim::LogRequestReader::header_size(f));
      CHECK(msim_sim::LogRequestReader::frame_length(f, b) == fr.bytes.size());
      total += fr.bytes.size();
    }
    CHECK(total == size);
  }
  return 0;
}
