// libdwpc core without a daemon: the test plays the daemon on a socket pair and hands the bytes
// it "reads" to the library's record splitter.
#include <dwp/dwp_records.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dwpc_internal.h"

namespace {

// Builds one complete answer record: a 20-byte header, then each int as four little-endian bytes.
// The count word comes from the vector's size, so {4, 89} gives count 2 and 28 bytes.
// finish_response comes last because it takes the size of the whole record.
std::vector<uint8_t> response(int32_t id, int32_t serial, int32_t error,
                              const std::vector<int32_t>& ints) {
  std::vector<uint8_t> r(20 + 4 * ints.size());
  dwp::put_response_header(r.data(), id, serial, error, static_cast<int32_t>(ints.size()));
  for (size_t i = 0; i < ints.size(); ++i) dwp::put_le32(r.data() + 20 + 4 * i, ints[i]);
  dwp::finish_response(r.data(), r.size());
  return r;
}

// Reads one request from the daemon's end: its id and serial.
bool readRequest(int fd, int32_t* id, int32_t* serial) {
  uint8_t head[4];
  // MSG_WAITALL keeps a head that arrives in parts from being taken for the end of the stream.
  if (::recv(fd, head, 4, MSG_WAITALL) != 4) return false;
  // The request's length word is big-endian and doesn't count itself, while the id and serial
  // behind it are little-endian.
  uint32_t len = dwp::get_be32(head);
  std::vector<uint8_t> body(len);
  if (len > 0 && ::recv(fd, body.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len))
    return false;
  *id = dwp::get_le32(body.data());
  *serial = dwp::get_le32(body.data() + 4);
  return true;
}

// Filled by callbacks on the library's threads and read by the test thread. Each call is kept as
// its ints and its result.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<int32_t>, int>> calls;
  bool waitCount(size_t n) {
    std::unique_lock<std::mutex> l(m);
    // The predicate also covers calls recorded before the wait began. The result is false if fewer
    // than n calls came within 20 seconds.
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return calls.size() >= n; });
  }
};
// Callbacks get no context pointer, so they reach the running test's events through this global.
// It is set in SetUp and cleared in TearDown.
Events* g_events = nullptr;

// Copies two ints out of the parameters, or records an empty vector for null. No length is passed
// in, so register it only for records that carry at least two ints.
void twoIntCallback(void* params, int result) {
  std::vector<int32_t> v;
  if (params != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(params);
    v = {dwp::get_le32(p), dwp::get_le32(p + 4)};
  }
  std::lock_guard<std::mutex> l(g_events->m);
  g_events->calls.emplace_back(v, result);
  g_events->cv.notify_all();
}

void nullCallback(void* params, int result) {
  std::lock_guard<std::mutex> l(g_events->m);
  // Stores only whether parameters were given: {0} for null, {1} otherwise.
  g_events->calls.emplace_back(std::vector<int32_t>{params == nullptr ? 0 : 1}, result);
  g_events->cv.notify_all();
}

// fds_[0] is the library's end and fds_[1] the daemon's. Requests really cross the socket, but
// answers go straight to dwpc::feed, so a test decides exactly how the bytes are cut into reads.
class DwpcCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    dwpc::resetForTest();
    dwpc::attachConnection(fds_[0]);
    g_events = &events_;
  }
  void TearDown() override {
    // Detached before the close, so the library doesn't keep a descriptor number that the system
    // may hand out again.
    dwpc::attachConnection(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
    // Callback threads of this test finish before its events go.
    events_.waitCount(expectedCalls_);
    // Cleared only after the wait, because the callbacks use g_events without a null check.
    g_events = nullptr;
  }
  // Answers the next request from the daemon's end by handing `pieces` to the splitter.
  std::thread answerNext(std::vector<std::vector<uint8_t>> (*make)(int32_t id, int32_t serial)) {
    // The caller must join this thread before the test ends, since it uses the fixture's
    // descriptors. It serves one request. If reading fails it feeds nothing, and the request stays
    // unanswered.
    return std::thread([this, make] {
      int32_t id = 0, serial = 0;
      if (!readRequest(fds_[1], &id, &serial)) return;
      for (const auto& piece : make(id, serial)) dwpc::feed(piece.data(), piece.size());
    });
  }
  int fds_[2];
  Events events_;
  // Callbacks that TearDown waits for. A test that triggers one sets this early, so that a failed
  // ASSERT still leaves the callback time to finish. With 0 the wait returns at once.
  size_t expectedCalls_ = 0;
};

TEST_F(DwpcCore, SynchronousAnswerWholeOrSplitAcrossReads) {
  for (int split = 0; split < 2; ++split) {
    // The unary plus turns each captureless lambda into a plain function pointer. The two branches
    // then share one type, which is also the type answerNext takes.
    std::thread t = answerNext(split == 0 ? +[](int32_t id, int32_t serial) {
      return std::vector<std::vector<uint8_t>>{response(id, serial, 0, {4, 89})};
    } : +[](int32_t id, int32_t serial) {
      std::vector<uint8_t> r = response(id, serial, 0, {4, 89});
      // The cut at 7 falls inside the id: the first piece holds the length word and three id
      // bytes, the second the other 21 of 28 bytes.
      return std::vector<std::vector<uint8_t>>{{r.begin(), r.begin() + 7}, {r.begin() + 7, r.end()}};
    });
    int level = -1, value = -1;
    // Blocks until the answer is fed, so the answering thread has to be running already.
    EXPECT_EQ(dwpc_request_query_signalstrength(&level, &value), 0) << "split " << split;
    EXPECT_EQ(level, 4);
    EXPECT_EQ(value, 89);
    t.join();
  }
}

TEST_F(DwpcCore, WrongSerialOrIdIsDroppedAndTheRequestTimesOut) {
  std::thread t = answerNext(+[](int32_t id, int32_t serial) {
    // Each record is wrong in one field only, so serial and id are both shown to be checked.
    return std::vector<std::vector<uint8_t>>{response(id, serial + 1, 0, {1}),
                                             response(id + 1, serial, 0, {1})};
  });
  int v = 0;
  EXPECT_EQ(dwpc_request_query_sim_status(&v), dwp::DWP_E_TIMEOUT);
  t.join();
  // The late answer of the timed-out request is dropped; the next request works.
  std::thread t2 = answerNext(+[](int32_t id, int32_t serial) {
    // The stale record comes first, so v would become 7 if the serial were not compared.
    return std::vector<std::vector<uint8_t>>{response(id, serial - 1, 0, {7}),
                                             response(id, serial, 0, {2})};
  });
  EXPECT_EQ(dwpc_request_query_sim_status(&v), 0);
  EXPECT_EQ(v, 2);
  t2.join();
}

TEST_F(DwpcCore, DaemonErrorsAndSimTries) {
  std::thread t = answerNext(+[](int32_t id, int32_t serial) {
    // Error 1002 comes with one int. The call returns the error and still stores that int in
    // tries.
    return std::vector<std::vector<uint8_t>>{response(id, serial, 1002, {2})};
  });
  int tries = -1;
  EXPECT_EQ(dwpc_request_enter_sim_pin("0000", &tries), dwp::DWP_ERR_PASSWORD_INCORRECT);
  EXPECT_EQ(tries, 2);
  t.join();
}

TEST_F(DwpcCore, RecordsInOneReadAreAllDelivered) {
  ASSERT_EQ(dwpc_register_unsol_callback(404, twoIntCallback), 0);
  expectedCalls_ = 1;
  std::thread t = answerNext(+[](int32_t id, int32_t serial) {
    // The event record (28 bytes) and the answer (24 bytes) go in as one 52-byte read. The
    // splitter must carry on after the first record, or the request would time out.
    std::vector<uint8_t> both = response(404, 0, 0, {3, 77});
    std::vector<uint8_t> ans = response(id, serial, 0, {1});
    both.insert(both.end(), ans.begin(), ans.end());
    return std::vector<std::vector<uint8_t>>{both};
  });
  int v = 0;
  EXPECT_EQ(dwpc_request_query_network_connect_mode(&v), 0);
  EXPECT_EQ(v, 1);
  t.join();
  // The request can return before the callback has run, so wait before looking at calls[0].
  ASSERT_TRUE(events_.waitCount(1));
  EXPECT_EQ(events_.calls[0].first, (std::vector<int32_t>{3, 77}));
  EXPECT_EQ(events_.calls[0].second, 0);
}

TEST_F(DwpcCore, AnImpossibleLengthEndsTheStream) {
  uint8_t junk[8] = {};
  dwp::put_le32(junk, 3);
  EXPECT_FALSE(dwpc::feed(junk, sizeof(junk)));
  uint8_t huge[4];
  // Only the length word is fed, so the refusal can't depend on the body arriving.
  dwp::put_le32(huge, 40000);
  EXPECT_FALSE(dwpc::feed(huge, sizeof(huge)));
}

TEST_F(DwpcCore, UnsolicitedRegistrationRows) {
  EXPECT_EQ(dwpc_register_unsol_callback(400, nullCallback), dwp::DWP_E_INVALID_ID);
  EXPECT_EQ(dwpc_register_unsol_callback(402, nullCallback), 0);
  // The same id again replaces its callback in the same row.
  EXPECT_EQ(dwpc_register_unsol_callback(402, twoIntCallback), 0);
  // These 99 ids and 402 fill 100 rows, so the new id 700 is refused, while 402 can still be
  // replaced in its own row.
  for (int id = 500; id < 599; ++id) ASSERT_EQ(dwpc_register_unsol_callback(id, nullCallback), 0);
  EXPECT_EQ(dwpc_register_unsol_callback(700, nullCallback), dwp::DWP_E_TABLE_FULL);
  EXPECT_EQ(dwpc_register_unsol_callback(402, nullCallback), 0);
}

TEST_F(DwpcCore, AsynchronousAnswersAndTheWaitLimit) {
  expectedCalls_ = 1;
  // Returns without waiting for the answer, so the test thread can play the daemon itself.
  EXPECT_EQ(dwpc_request_set_pdp_activate_async(0, nullCallback), 0);
  int32_t id = 0, serial = 0;
  ASSERT_TRUE(readRequest(fds_[1], &id, &serial));
  EXPECT_EQ(id, 310);
  std::vector<uint8_t> ans = response(id, serial, 0, {});
  dwpc::feed(ans.data(), ans.size());
  ASSERT_TRUE(events_.waitCount(1));
  EXPECT_EQ(events_.calls[0].first, (std::vector<int32_t>{0}));  // null parameters
  EXPECT_EQ(events_.calls[0].second, 0);

  // Requests never answered keep their waits; the 258th is refused.
  std::thread drain([this] {
    // Keeps emptying the daemon's end, so the many unanswered requests can't fill the socket
    // buffer and block the sender.
    int32_t i, s;
    while (readRequest(fds_[1], &i, &s)) {
    }
  });
  // The whole limit is available again only because the answered request above gave up its wait.
  for (size_t i = 0; i < dwpc::kMaxAsyncWaits; ++i)
    ASSERT_EQ(dwpc_request_query_sms_on_inbox_async(nullCallback), 0) << i;
  EXPECT_EQ(dwpc_request_query_sms_on_inbox_async(nullCallback), dwp::DWP_E_TOO_MANY_ASYNC);
  EXPECT_EQ(dwpc::asyncWaitCount(), dwpc::kMaxAsyncWaits);
  ::shutdown(fds_[0], SHUT_WR);
  // The shutdown of the library's sending side makes readRequest see the end of the stream, which
  // ends the loop. Without it this join would hang.
  drain.join();
}

TEST(DwpcRecords, CheckResponseHead) {
  // The 1004 row also has the wrong count, which shows that a daemon error is reported ahead of a
  // count mismatch.
  struct Case {
    int32_t id, error, count;
    int expectId, expectCount;
    int result;
  } cases[] = {
      {62, 0, 2, 62, 2, 0},
      {61, 0, 2, 62, 2, dwp::DWP_E_WRONG_ID},
      {62, 1004, 0, 62, 2, 1004},
      {62, 0, 1, 62, 2, dwp::DWP_E_WRONG_COUNT},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> ints(static_cast<size_t>(c.count), 5);
    std::vector<uint8_t> r = response(c.id, 1, c.error, ints);
    EXPECT_EQ(checkResponseHead(r.data(), c.expectId, c.expectCount), c.result) << c.id;
  }
  // A count the record's length cannot hold.
  std::vector<uint8_t> r = response(62, 1, 0, {});
  // The count now claims two ints, while the length word still describes a bare 20-byte header.
  dwp::put_le32(r.data() + 16, 2);
  EXPECT_EQ(checkResponseHead(r.data(), 62, 2), dwp::DWP_E_SHORT_ANSWER);
  // The 16-byte answer without a count reads as count 0.
  std::vector<uint8_t> s(dwp::kRecordBufferSize, 0);
  // Length 12 means 16 bytes in all, so the record ends just before the count word at offset 16.
  dwp::put_le32(s.data(), 12);
  dwp::put_le32(s.data() + 4, 58);
  EXPECT_EQ(checkResponseHead(s.data(), 58, 4), dwp::DWP_E_WRONG_COUNT);
}

TEST(DwpcRecords, StringWriterAndReaderBounds) {
  std::vector<uint8_t> rec(dwp::kRecordBufferSize, 0xee);
  // Four length bytes, five of text and three of fill make 12. The text ends at 28, so 29 is the
  // first fill byte.
  EXPECT_EQ(writeString(rec.data(), 20, "abcde"), 12);
  EXPECT_EQ(rec[29], 0);  // fill bytes zeroed
  EXPECT_EQ(writeString(rec.data(), 32760, "abcde"), dwp::DWP_E_STRING_TOO_LONG);
  EXPECT_EQ(writeString(rec.data(), 20, ""), 4);

  std::vector<uint8_t> a(dwp::kRecordBufferSize, 0);
  dwp::put_le32(a.data(), 16 + 12);
  dwp::put_le32(a.data() + 20, 8);
  std::memcpy(a.data() + 24, "ABCDEFGH", 8);
  char buf[16] = "untouched";
  // Eight characters need nine bytes with the terminator, so size 8 fails and 9 works.
  EXPECT_EQ(readString(a.data(), 20, buf, 8), dwp::DWP_E_STRING_OVER_BUFFER);
  EXPECT_EQ(readString(a.data(), 20, buf, 9), 12);
  EXPECT_STREQ(buf, "ABCDEFGH");
  // A null buffer skips the text but still returns the field's size, so a caller can step over it.
  EXPECT_EQ(readString(a.data(), 20, nullptr, 0), 12);
  // A length beyond the record is refused, not read.
  dwp::put_le32(a.data() + 20, 1000);
  EXPECT_EQ(readString(a.data(), 20, buf, sizeof(buf)), dwp::DWP_E_SHORT_ANSWER);
}

}  // namespace
