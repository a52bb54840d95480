/*
 * Keeps one byte vector and one read position: writes append at the end, while reads start at the
 * position and advance it. Integers are copied in host byte order, and strings are padded to four
 * bytes so that the next value starts aligned. The read methods are const but still move the
 * position, so readers of one parcel share it.
 */
#include <binder/Parcel.h>

#include <cstring>
#include <limits>

namespace android {

namespace {
constexpr size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }
}  // namespace

status_t Parcel::setData(const uint8_t* buffer, size_t len) {
  mPos = 0;
  if (len == 0) {
    mData.clear();
    return OK;
  }
  if (buffer == nullptr) return BAD_VALUE;
  mData.assign(buffer, buffer + len);
  return OK;
}

void Parcel::setDataPosition(size_t pos) const { mPos = pos < mData.size() ? pos : mData.size(); }

void Parcel::freeData() {
  mData.clear();
  mData.shrink_to_fit();
  mPos = 0;
}

status_t Parcel::writeInt32(int32_t value) {
  uint8_t b[4];
  std::memcpy(b, &value, 4);
  mData.insert(mData.end(), b, b + 4);
  return OK;
}

status_t Parcel::writeString16(const char16_t* str, size_t len) {
  if (str == nullptr) return writeInt32(-1);
  if (len >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 2) return BAD_VALUE;
  writeInt32(static_cast<int32_t>(len));
  // Two units take 6 bytes with the terminator and are padded to 8; resize supplies the terminator
  // and padding as zeros.
  size_t bytes = (len + 1) * sizeof(char16_t);
  size_t at = mData.size();
  mData.resize(at + pad4(bytes), 0);
  if (len > 0) std::memcpy(&mData[at], str, len * sizeof(char16_t));
  return OK;
}

const uint8_t* Parcel::readInplace(size_t len) const {
  size_t padded = pad4(len);
  // The first test catches rounding up that wrapped around to a small number.
  if (padded < len || padded > dataAvail()) return nullptr;
  const uint8_t* p = mData.data() + mPos;
  mPos += padded;
  return p;
}

status_t Parcel::readInt32(int32_t* out) const {
  if (dataAvail() < 4) return NOT_ENOUGH_DATA;
  std::memcpy(out, mData.data() + mPos, 4);
  mPos += 4;
  return OK;
}

int32_t Parcel::readInt32() const {
  int32_t v = 0;
  return readInt32(&v) == OK ? v : 0;
}

const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
  *outLen = 0;
  size_t start = mPos;
  int32_t size = 0;
  if (readInt32(&size) != OK) return nullptr;
  if (size < 0 || size == std::numeric_limits<int32_t>::max()) {
    // A count of -1 is a null string and stays consumed; after other bad counts the position
    // returns to the count.
    if (size != -1) mPos = start;
    return nullptr;
  }
  size_t bytes = (static_cast<size_t>(size) + 1) * sizeof(char16_t);
  const uint8_t* p = readInplace(bytes);
  if (p == nullptr) {
    mPos = start;
    return nullptr;
  }
  const char16_t* s = reinterpret_cast<const char16_t*>(p);
  if (s[size] != 0) {
    mPos = start;
    return nullptr;
  }
  *outLen = static_cast<size_t>(size);
  return s;
}

}  // namespace android
