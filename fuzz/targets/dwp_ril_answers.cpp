// RIL answers and notices into dwps: every converter of the radio request table and the
// unsolicited table on arbitrary parcel data, through processSolicited (with a pending request
// of the matching id) and processUnsolicited.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dwps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Data-call answers would run network commands: none here.
  dwps::setNetworkCommandRunner([](const std::vector<std::string>&) { return 0; });
  dwps::s_clientSlots[0].store(devnull);
  size_t rows = 0;
  const dwps::CommandInfo* table = dwps::commandTable(&rows);
  const uint8_t selector = data[0];
  const int32_t rilError = data[1] % 4 == 0 ? 0 : static_cast<int32_t>(data[1] % 20);
  data += 2;
  size_t n = size - 2;

  // Answer data alone, through the record builder: the record must be well formed.
  const dwps::CommandInfo* row = &table[selector % rows];
  static uint8_t out[dwp::kRecordBufferSize];
  android::Parcel answer;
  answer.setData(data, n);
  size_t len = dwps::buildSolicitedResponse(out, row, 7, rilError, answer);
  if (len < dwp::kResponseHeaderSize - 4 || len > sizeof(out) ||
      static_cast<size_t>(dwp::get_le32(out)) != len - 4)
    abort();
  // The same data as the data call list dwps asks for itself at its RIL connection.
  answer.setDataPosition(0);
  len = dwps::buildSolicitedResponse(out, dwps::dataCallListAtConnect(), 0, rilError, answer);
  if (len < dwp::kResponseHeaderSize - 4 || len > sizeof(out) ||
      static_cast<size_t>(dwp::get_le32(out)) != len - 4)
    abort();
  dwps::resetFollowedCall();

  // The whole path: a queued request of the row's id, then its answer.
  dwps::resetTokenCounter(100);
  uint8_t rec[12];
  dwp::put_le32(rec, dwps::idForRilNumber(row->requestNumber));
  dwp::put_le32(rec + 4, 7);
  dwp::put_le32(rec + 8, 0);
  dwps::multiRequstNotify(devnull, rec, sizeof(rec));
  std::vector<uint8_t> full(12 + n);
  dwp::put_le32(full.data(), 0);
  dwp::put_le32(full.data() + 4, selector & 1 ? 101 : 0x7fff0000);
  dwp::put_le32(full.data() + 8, rilError);
  if (n) std::memcpy(full.data() + 12, data, n);
  dwps::processRilRecord(full.data(), full.size());

  // The same data as a notice.
  static const int32_t notices[] = {1002, 1009, 1010, 1058, 0, -1};
  std::vector<uint8_t> unsol(8 + n);
  dwp::put_le32(unsol.data(), 1);
  dwp::put_le32(unsol.data() + 4, notices[selector % 6]);
  if (n) std::memcpy(unsol.data() + 8, data, n);
  dwps::processRilRecord(unsol.data(), unsol.size());

  // And as raw record bytes of any type.
  dwps::processRilRecord(data, n);
  dwps::purgeAllRequests();
  dwps::resetFollowedCall();
  return 0;
}
