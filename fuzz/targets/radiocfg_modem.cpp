// The fake modem of radiocfg-check answering one read of up to 100 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "radiocfg_expect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int sim1 = data[0] % radiocfg::kSimTypeCount;
  const int sim2 = data[1] % radiocfg::kSimTypeCount;
  bool channel2 = (data[2] & 1) != 0;
  std::string text(reinterpret_cast<const char*>(data) + 3, size - 3 > 100 ? 100 : size - 3);
  const std::string reply = radiocfg::modem_reply(text.c_str(), &channel2, sim1, sim2, 999999);
  if (reply.empty() || reply.size() > 64) abort();
  return 0;
}
