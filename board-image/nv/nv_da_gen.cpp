// Generator of the NV default data file (DA) of the host board: 0xA0000 bytes holding the
// items the AT channel daemon reads at start-up; every other byte is 0.
//
//   nv-da-gen OUTPUT [OFFSET=HEXBYTES ...]
// Extra OFFSET=HEXBYTES arguments (offset in hex, bytes as hex digits) patch the image, for
// tests that need other values. The file is written under a temporary name and renamed.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr size_t kDaSize = 0xA0000;

struct Item {
  uint32_t offset;
  std::vector<uint8_t> bytes;
  const char* what;
};

std::vector<uint8_t> u32le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Phone configuration record: auto power, priority flag, access list length, 9 list bytes.
std::vector<uint8_t> phone_cfg(uint8_t auto_power, uint8_t pri_flag,
                               std::vector<uint8_t> access_list) {
  std::vector<uint8_t> rec = {auto_power, pri_flag, static_cast<uint8_t>(access_list.size())};
  access_list.resize(9, 0);
  rec.insert(rec.end(), access_list.begin(), access_list.end());
  return rec;
}

const std::vector<Item>& items() {
  static const std::vector<Item> table = {
      {0x000D, {2}, "mass-production build flag"},
      {0x0400, u32le(1), "default AT shell mode"},
      {0x040C, phone_cfg(1, 0, {2, 0}), "phone 0 configuration"},
      {0x0418, phone_cfg(1, 0, {2, 0}), "phone 1 configuration"},
      {0x043C, u32le(0), "transfer COM open mask: no device port on the host"},
      {0x0440, u32le(0), "multiplexer mask: none"},
      {0x0488, u32le(0), "COM of unsolicited results: 0 = every channel (radiowatch reads them on 19 and 21)"},
      {0x048C, u32le(0), "multiplexer link of unsolicited results"},
      {0x0494, u32le(0), "production-test run flag"},
      {0x0498, {0x60}, "event-log switch"},
      {0x110A, {1}, "USAT switch"},
  };
  return table;
}

bool parse_patch(const char* arg, Item* item) {
  const char* eq = strchr(arg, '=');
  if (eq == nullptr || eq == arg) return false;
  std::string off(arg, eq);
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(off.c_str(), &end, 16);
  if (errno != 0 || *end != '\0' || v >= kDaSize) return false;
  std::string hex = eq + 1;
  if (hex.empty() || hex.size() % 2 != 0) return false;
  item->offset = static_cast<uint32_t>(v);
  item->bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1]))) {
      return false;
    }
    item->bytes.push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
  }
  return item->offset + item->bytes.size() <= kDaSize;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: nv-da-gen OUTPUT [OFFSET=HEXBYTES ...]\n");
    return 2;
  }
  std::vector<uint8_t> da(kDaSize, 0);
  std::vector<Item> all = items();
  for (int i = 2; i < argc; i++) {
    Item patch;
    if (!parse_patch(argv[i], &patch)) {
      fprintf(stderr, "nv-da-gen: bad patch '%s' (want OFFSET=HEXBYTES inside 0..0x9FFFF)\n", argv[i]);
      return 2;
    }
    patch.what = "patch";
    all.push_back(patch);
  }
  for (const Item& it : all) memcpy(da.data() + it.offset, it.bytes.data(), it.bytes.size());
  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    fprintf(stderr, "nv-da-gen: %s: %s\n", tmp.c_str(), strerror(errno));
    return 1;
  }
  bool ok = fwrite(da.data(), 1, da.size(), f) == da.size();
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), out.c_str()) != 0) {
    fprintf(stderr, "nv-da-gen: writing %s failed: %s\n", out.c_str(), strerror(errno));
    remove(tmp.c_str());
    return 1;
  }
  return 0;
}
