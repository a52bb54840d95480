// Minimal parcel of the board's platform: 32-bit integers and UTF-16 strings in the layout the
// RIL daemon's socket protocol carries. Every read checks the remaining data; nothing reads past
// the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace android {

typedef int32_t status_t;
enum : status_t {
  OK = 0,
  NO_MEMORY = -12,
  BAD_VALUE = -22,
  NOT_ENOUGH_DATA = -61,
};

class Parcel {
 public:
  Parcel() = default;

  // Replaces the contents with a copy of len bytes; the read position goes to 0.
  status_t setData(const uint8_t* buffer, size_t len);
  const uint8_t* data() const { return mData.data(); }
  size_t dataSize() const { return mData.size(); }
  size_t dataPosition() const { return mPos; }
  // Bytes left to read from the current position.
  size_t dataAvail() const { return mPos < mData.size() ? mData.size() - mPos : 0; }
  // Moves the position (clamped to the data size).
  void setDataPosition(size_t pos) const;
  void freeData();

  // Writes append at the end of the data.
  status_t writeInt32(int32_t value);
  // A null str writes the count -1 (null string); otherwise the unit count, the units, a zero
  // terminator and zero bytes up to a multiple of four.
  status_t writeString16(const char16_t* str, size_t len);

  // 0 when fewer than four bytes remain (the position does not move).
  int32_t readInt32() const;
  status_t readInt32(int32_t* out) const;
  // The string's units in place (terminated), its unit count in *outLen; null for a null
  // string or when the data is short, unterminated or has a bad count (*outLen is then 0).
  const char16_t* readString16Inplace(size_t* outLen) const;

 private:
  const uint8_t* readInplace(size_t len) const;

  std::vector<uint8_t> mData;
  mutable size_t mPos = 0;
};

}  // namespace android
