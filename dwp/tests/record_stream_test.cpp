/*
 * Checks how the record stream cuts a byte stream into records that each follow a big-endian
 * length word. The test writes raw bytes into one end of a socket pair, the stream reads the
 * other, and a helper turns each outcome into text. The cases cover split, joined, empty and
 * oversized records and the end of the stream.
 */
#include <dwp/dwp_records.h>
#include <dwp/record_stream.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Pair {
  int fd[2];
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
  void send(const std::vector<uint8_t>& b) { ASSERT_EQ(write(fd[1], b.data(), b.size()), (ssize_t)b.size()); }
};

std::vector<uint8_t> framed(const std::string& body) {
  std::vector<uint8_t> r(4);
  dwp::put_be32(r.data(), static_cast<uint32_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// Next record as text; "EAGAIN"/"EFBIG"/"EOS" otherwise.
std::string next(dwp::RecordStream* rs) {
  void* rec = nullptr;
  size_t len = 0;
  int rc = dwp::record_stream_get_next(rs, &rec, &len);
  // A null record means the end of the stream. An empty record has a non-null pointer and length
  // 0, so it gives "".
  if (rc == 0) return rec ? std::string(static_cast<char*>(rec), len) : "EOS";
  return errno == EAGAIN ? "EAGAIN" : errno == EFBIG ? "EFBIG" : "error";
}

TEST(RecordStream, ReassemblesSplitsAndSeparatesJoinedRecords) {
  Pair p;
  dwp::RecordStream* rs = dwp::record_stream_new(p.fd[0], 64);
  auto a = framed("first");
  // The cut falls inside the four-byte length word.
  p.send({a.begin(), a.begin() + 3});
  // The socket is blocking, so send something before a call that has nothing buffered, or it would
  // hang.
  EXPECT_EQ(next(rs), "EAGAIN");
  p.send({a.begin() + 3, a.end()});
  EXPECT_EQ(next(rs), "first");
  auto b = framed("second");
  auto c = framed("");
  b.insert(b.end(), c.begin(), c.end());
  p.send(b);
  EXPECT_EQ(next(rs), "second");
  EXPECT_EQ(next(rs), "");
  close(p.fd[1]);
  // Keeps the destructor from closing the descriptor twice.
  p.fd[1] = -1;
  EXPECT_EQ(next(rs), "EOS");
  dwp::record_stream_free(rs);
}

TEST(RecordStream, RefusesARecordOverTheLimitAtItsLengthWord) {
  Pair p;
  dwp::RecordStream* rs = dwp::record_stream_new(p.fd[0], 64);
  p.send(framed(std::string(64, 'x')));
  EXPECT_EQ(next(rs), std::string(64, 'x'));
  std::vector<uint8_t> head(4);
  // 64 bytes just fit. 65 is refused although no body was sent.
  dwp::put_be32(head.data(), 65);
  p.send(head);
  EXPECT_EQ(next(rs), "EFBIG");
  dwp::record_stream_free(rs);
}

}  // namespace
