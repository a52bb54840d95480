// Script items of rild-sim: the text form of RIL parcel contents used on its control channel
// and in its request log.
//
//   i:N      a 32-bit integer
//   s:TEXT   a UTF-16 string from UTF-8 TEXT, bytes outside '!'..'~' and '%' as %XX
//   n        a null string
//   w:XXXX,...  a string of raw UTF-16 units in hex (may be broken on purpose)
//   b:HEX    raw bytes, no padding
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rildsim {

constexpr const char* kCtlSocketName = "rild-sim-ctl";  // /dev/socket/rild-sim-ctl

// Parses the items of words[from..] into parcel bytes; false with err set on a bad item.
bool encodeItems(const std::vector<std::string>& words, size_t from, std::vector<uint8_t>* out,
                 std::string* err);
std::vector<std::string> splitWords(const std::string& line);
std::string escapeText(const std::string& text);

// The request layouts rild-sim knows by RIL request number.
enum class Layout { kUnknown, kVoid, kInts, kStrings, kString, kDataCall };
Layout requestLayout(int32_t request);
// "REQUEST TOKEN ITEMS..." for one request record (after its length word); the items follow the
// request's layout ("bad" when the data does not match it).
std::string decodeRequest(const uint8_t* data, size_t len, int32_t* request, int32_t* token,
                          bool* ok);
// The default answer data (items) of a request number; empty for a void answer.
const char* defaultAnswer(int32_t request);

}  // namespace rildsim
