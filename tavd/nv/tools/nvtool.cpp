// nvtool: reads and writes the NV address space of a running board through the NV manager's
// own calls, and dumps the modem NV cache.
//
//   nvtool read ADDR [AS]              one word
//   nvtool readblk ADDR LEN [AS]       a block, in hexadecimal
//   nvtool writebyte ADDR VALUE [AS]   one byte
//   nvtool write ADDR VALUE [AS]       one word
//   nvtool writeblk ADDR HEX [AS]      a block given as hexadecimal digits
//   nvtool cache ADDR LEN [AS]         bytes of the modem NV cache
// Numbers are decimal or 0x-hexadecimal; AS is 0 (internal, default) or 2 (user data).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <tavd_nv/tp_nvram.h>

namespace {

constexpr uint32_t kMaxBlock = 0xA0000;

void usage() {
  fprintf(stderr,
          "usage: nvtool read ADDR [AS] | readblk ADDR LEN [AS] | writebyte ADDR VALUE [AS] |\n"
          "              write ADDR VALUE [AS] | writeblk ADDR HEX [AS] | cache ADDR LEN [AS]\n");
}

bool parse_u32(const char* text, uint32_t* out) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_hex(const char* text, std::vector<uint8_t>* out) {
  const size_t n = strlen(text);
  if (n == 0 || n % 2 != 0 || n / 2 > kMaxBlock) return false;
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], '\0'};
    char* end = nullptr;
    const long v = strtol(pair, &end, 16);
    if (*end != '\0' || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void dump(uint32_t address, const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; i += 16) {
    printf("%08X:", address + i);
    for (uint32_t j = i; j < length && j < i + 16; j++) printf(" %02X", bytes[j]);
    printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    usage();
    return 2;
  }
  const std::string cmd = argv[1];
  uint32_t address = 0;
  if (!parse_u32(argv[2], &address)) {
    usage();
    return 2;
  }
  const bool has_arg = cmd != "read";
  const int as_index = has_arg ? 4 : 3;
  uint32_t as = NVRAM_INTERNAL_SELECT;
  if (argc > as_index + 1 || (has_arg && argc < 4) ||
      (argc == as_index + 1 && !parse_u32(argv[as_index], &as))) {
    usage();
    return 2;
  }
  if (tp_nvram_init() != 0) {
    fprintf(stderr, "nvtool: NV manager start-up failed\n");
    return 1;
  }
  int32_t rc = -1;
  uint32_t value = 0;
  if (cmd == "read") {
    rc = tp_nvram_read(address, &value, as);
    if (rc == 0) printf("0x%08X: 0x%08X\n", address, value);
  } else if (cmd == "readblk" || cmd == "cache") {
    uint32_t length = 0;
    if (!parse_u32(argv[3], &length) || length > kMaxBlock) {
      usage();
      return 2;
    }
    std::vector<uint8_t> buf(length == 0 ? 1 : length);
    rc = cmd == "cache" ? tp_nvram_cache_read(buf.data(), length, address, as)
                        : tp_nvram_read_data(buf.data(), length, address, as);
    if (rc == 0) dump(address, buf.data(), length);
  } else if (cmd == "writebyte" || cmd == "write") {
    if (!parse_u32(argv[3], &value) || (cmd == "writebyte" && value > 0xFF)) {
      usage();
      return 2;
    }
    rc = cmd == "write" ? tp_nvram_write(address, value, as)
                        : tp_nvram_write_byte(address, static_cast<uint8_t>(value), as);
  } else if (cmd == "writeblk") {
    std::vector<uint8_t> bytes;
    if (!parse_hex(argv[3], &bytes)) {
      usage();
      return 2;
    }
    rc = tp_nvram_write_data(bytes.data(), static_cast<uint32_t>(bytes.size()), address, as);
  } else {
    usage();
    return 2;
  }
  // MA changes are on disk before the tool reports.
  if (rc == 0 && tp_nvram_ma_flush_wait(-1) != 0) rc = -1;
  printf("result: %d\n", rc);
  return rc == 0 ? 0 : 1;
}
