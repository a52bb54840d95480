// USB state of a kernel uevent message and the serial function count, as the supervisors
// read them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "supervisors/supervisor.h"

// Feeds up to 2048 arbitrary bytes to the USB state reader and their first ten to the serial count
// reader, whose count then drives the choice of rows. A state of -1 must leave the status empty,
// and the rows chosen must be valid instance indexes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) size = 2048;
  const std::vector<char> msg(data, data + size);
  std::string status;
  const int state = supervisors::usb_state_of(msg.data(), size, &status);
  if (state < -1 || state > 2) abort();
  if (state == -1 && !status.empty()) abort();
  if (state >= 0 && status.find("USB_STATE") == std::string::npos) abort();
  const uint8_t n = supervisors::serial_count_of(msg.data(), size < 10 ? size : 10);
  if (n > supervisors::kInstances) abort();
  for (int vcom = 0; vcom < 2; ++vcom)
    for (int row : supervisors::rows_to_start(supervisors::kWrpManager, n, size % 2 == 1, vcom))
      if (row < 0 || row >= supervisors::kInstances) abort();
  return 0;
}
