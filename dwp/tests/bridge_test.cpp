// RIL bridge of dwps without sockets to the RIL daemon: dispatchers, converters and the answer
// path to a client on a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rildsim/script.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dwps.h"

namespace {

using Ints = std::vector<int32_t>;

// Encodes a script line such as "i:1 s:abc" into the parcel the code under test reads. A bad
// script fails the test through EXPECT but still returns a parcel, so later mismatches in the same
// test may only be its consequence.
android::Parcel parcelOf(const std::string& items) {
  std::vector<uint8_t> b;
  std::string err;
  EXPECT_TRUE(rildsim::encodeItems(rildsim::splitWords(items), 0, &b, &err)) << err;
  android::Parcel p;
  p.setData(b.data(), b.size());
  return p;
}

// Output parameter area of a converter as words; empty when it refused the answer.
Ints convert(dwps::ResponseFn fn, const std::string& items) {
  // The buffer is static and overwritten by the next call, so the words are copied out before
  // returning. Writing starts at 16 to leave room for the record header, and every offset below
  // counts from there.
  static uint8_t buf[dwp::kRecordBufferSize];
  dwp::RecordWriter w = dwp::record_writer(buf, sizeof(buf), 16, dwp::kDaemonStringBound);
  android::Parcel p = parcelOf(items);
  int n = fn(&w, p);
  Ints out;
  if (n <= 0) return out;
  // The converter's result must equal the bytes it appended: three words such as {2, 4, 89} give n
  // = 12 and w.len = 28.
  EXPECT_EQ(static_cast<size_t>(n), w.len - 16);
  for (size_t off = 16; off + 4 <= w.len; off += 4) out.push_back(dwp::get_le32(buf + off));
  return out;
}

// The string parameter of a one-string answer.
std::string convertText(dwps::ResponseFn fn, const std::string& items) {
  // Refusal comes back as "<refused>" because an empty string is a valid result, for instance for
  // a null string.
  static uint8_t buf[dwp::kRecordBufferSize];
  dwp::RecordWriter w = dwp::record_writer(buf, sizeof(buf), 16, dwp::kDaemonStringBound);
  android::Parcel p = parcelOf(items);
  if (fn(&w, p) <= 0) return "<refused>";
  // The parameter area begins with the parameter count at 16, so the string itself starts at 20.
  EXPECT_EQ(dwp::get_le32(buf + 16), 1);
  char text[dwp::kRecordBufferSize] = "";
  EXPECT_GT(dwp::read_string(buf, w.len, 20, text, sizeof(text)), 0);
  return text;
}

// Builds fourteen integers that are zero except at positions 1, 9 and 14. The leading space lets
// callers append the result directly to a token and error prefix.
std::string fourteen(int first, int ninth, int fourteenth) {
  std::string s;
  for (int i = 1; i <= 14; ++i)
    s += " i:" + std::to_string(i == 1 ? first : i == 9 ? ninth : i == 14 ? fourteenth : 0);
  return s;
}

// The wanted words are the count 2, a level and a value. A first integer alone is reported as 113
// - 2 * n, so 12 gives 89 and 99 gives -85. A usable ninth integer takes precedence over it and is
// passed on unchanged, and a usable fourteenth beats both, as 12/15/31 shows. Out-of-range input
// such as 400 or -5 ends as level 0, value 0.
TEST(Converters, SignalStrength) {
  struct Case {
    int gsm, ninth, fourteenth;
    Ints want;
  } cases[] = {
      {12, 0, 0, {2, 4, 89}},  {2, 0, 0, {2, 1, 109}},  {5, 0, 0, {2, 2, 103}},
      {7, 0, 0, {2, 3, 99}},   {99, 0, 0, {2, 0, -85}}, {0, 15, 0, {2, 3, 15}},
      {0, 6, 0, {2, 1, 6}},    {0, 99, 0, {2, 0, 99}},  {12, 21, 0, {2, 4, 21}},
      {0, 0, 37, {2, 4, 37}},  {0, 0, 22, {2, 1, 22}},  {0, 0, 10, {2, 0, 10}},
      {12, 15, 31, {2, 3, 31}}, {0, 0, 400, {2, 0, 0}}, {-5, 0, 0, {2, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert(dwps::responseSignalStrength, fourteen(c.gsm, c.ninth, c.fourteenth)), c.want)
        << c.gsm << "/" << c.ninth << "/" << c.fourteenth;
  // Three integers are fewer than the converter needs, so it refuses the answer instead of using
  // the first one.
  EXPECT_EQ(convert(dwps::responseSignalStrength, "i:12 i:0 i:0"), Ints{});
}

// In the SIM rows the sixth integer decides how much must follow: with 0 the answer is complete,
// with 1 two more integers are needed and the last of them is mapped (2 to 2, 5 to 1, 3 to 3, 4 to
// 0). In the registration rows the first string is mapped ("2" to 3, "5" to 1, unknown "9" to -1),
// the middle two become 0, and a fourth that is no number also becomes 0.
TEST(Converters, IntegerAnswers) {
  struct Case {
    dwps::ResponseFn fn;
    const char* items;
    // Starts with the parameter count. An empty list means refusal, which differs from {0}, an
    // accepted answer without parameters.
    Ints want;
  } cases[] = {
      {dwps::responseSimStatus, "i:0", {1, 0}},
      {dwps::responseSimStatus, "i:1 i:0 i:0 i:-1 i:-1 i:1 i:1 i:2", {1, 2}},
      {dwps::responseSimStatus, "i:1 i:0 i:0 i:-1 i:-1 i:1 i:1 i:5", {1, 1}},
      {dwps::responseSimStatus, "i:1 i:0 i:0 i:-1 i:-1 i:1 i:1 i:3", {1, 3}},
      {dwps::responseSimStatus, "i:1 i:0 i:0 i:-1 i:-1 i:1 i:1 i:4", {1, 0}},
      {dwps::responseSimStatus, "i:1 i:0 i:0 i:-1 i:-1 i:0", {1, 0}},
      {dwps::responseSimStatus, "i:1 i:0 i:0 i:-1 i:-1 i:1 i:1", {}},
      {dwps::responseSimStatus, "", {}},
      {dwps::responseGetPreferredNetworkType, "i:1 i:105", {1, 6}},
      {dwps::responseGetPreferredNetworkType, "i:1 i:11", {1, 1}},
      {dwps::responseGetPreferredNetworkType, "i:1 i:102", {1, 4}},
      {dwps::responseGetPreferredNetworkType, "i:1 i:9", {1, 0}},
      {dwps::responseGetPreferredNetworkType, "i:0", {}},
      {dwps::responseInts, "i:2 i:5 i:6", {2, 5, 6}},
      {dwps::responseInts, "i:0", {0}},
      {dwps::responseInts, "i:3 i:5 i:6", {}},
      {dwps::responseInts, "i:-1", {}},
      {dwps::responseRegisterStateStrings, "i:4 s:2 s: s: s:14", {4, 3, 0, 0, 14}},
      {dwps::responseRegisterStateStrings, "i:4 s:5 n n s:7", {4, 1, 0, 0, 7}},
      {dwps::responseRegisterStateStrings, "i:4 s:3 s: s: s:", {4, 4, 0, 0, 0}},
      {dwps::responseRegisterStateStrings, "i:4 s:9 s: s: s:x", {4, -1, 0, 0, 0}},
      {dwps::responseRegisterStateStrings, "i:3 s:1 s: s:", {}},
      {dwps::responseRegisterStateStrings, "i:4 s:1 s: s:", {}},
      {dwps::responseVoid, "", {0}},
      {dwps::responseSelectManual, "", {1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.fn, c.items), c.want) << c.items;
}

// A null string arrives as an empty one, while a length that promises more text than the parcel
// holds is refused.
TEST(Converters, StringsAndBrokenUtf16) {
  EXPECT_EQ(convertText(dwps::responseString, "s:861234567890123"), "861234567890123");
  EXPECT_EQ(convertText(dwps::responseString, "n"), "");
  // The lone surrogate d800 becomes U+FFFD, three bytes in UTF-8, and its neighbours survive. The
  // literal is split because "B" would otherwise be read as part of the hex escape.
  EXPECT_EQ(convertText(dwps::responseDRPRString, "w:41,d800,42"), "A\xef\xbf\xbd" "B");
  EXPECT_EQ(convertText(dwps::responseString, "i:5 b:4100"), "<refused>");
  EXPECT_EQ(convertText(dwps::responseString, ""), "<refused>");
  Ints strings = convert(dwps::responseStrings, "i:3 s:Simnet n s:00101");
  // One word for the count, three for "Simnet", one for the null string and three for "00101". The
  // check is an ASSERT because the next line indexes the vector.
  ASSERT_EQ(strings.size(), 1u + 3 + 1 + 3);
  EXPECT_EQ(strings[0], 3);
  EXPECT_EQ(convert(dwps::responseStrings, "i:2 s:a"), Ints{});
  // A huge count with no strings behind it must be refused just like a count that is off by one.
  EXPECT_EQ(convert(dwps::responseStrings, "i:1000000"), Ints{});
}

// The leading count is of strings, five to an operator, so 10 means two entries. The fourth string
// becomes the number at the front of the entry ("current" 2, "forbidden" 3, unknown 0) and the
// fifth the number at its end ("LTE" 7, "GSM" 0, "UTRAN" 2).
TEST(Converters, OperatorListIsBoundedAtAnEntry) {
  EXPECT_EQ(convertText(dwps::responseOperatorInfos,
                        "i:10 s:Simnet s:SIM s:00101 s:current s:LTE "
                        "s:Other s:OTH s:00102 s:forbidden s:GSM"),
            "2[,]Simnet[,]SIM[,]00101[,]7[;]3[,]Other[,]OTH[,]00102[,]0[;]");
  EXPECT_EQ(convertText(dwps::responseOperatorInfos, "i:5 s:A s:B s:1 s:x s:UTRAN"),
            "0[,]A[,]B[,]1[,]2[;]");
  // Twenty operators of five strings each, meant to be more than the list can hold.
  std::string items = "i:100";
  for (int i = 0; i < 20; ++i)
    items += " s:Operator%20number%20" + std::to_string(i) + " s:Op" + std::to_string(i) +
             " s:001" + std::to_string(10 + i) + " s:available s:LTE";
  std::string list = convertText(dwps::responseOperatorInfos, items);
  EXPECT_LE(list.size(), dwps::kOperatorListMax);
  // An entry here is at most 44 characters long, so a gap of less than 60 shows that the list was
  // filled about as far as whole entries allow.
  EXPECT_GT(list.size(), dwps::kOperatorListMax - 60);
  ASSERT_GE(list.size(), 3u);
  // Ending in the entry separator proves that the cut fell between entries and not inside one.
  EXPECT_EQ(list.substr(list.size() - 3), "[;]");
  EXPECT_EQ(list.rfind("1[,]Operator number ", 0), 0u);
  EXPECT_EQ(convertText(dwps::responseOperatorInfos, "i:5 s:A s:B"), "<refused>");
}

// A client record (after its length word) from words: "iN" integer, anything else a string.
std::vector<uint8_t> clientRecord(int32_t id, int32_t serial, const std::vector<std::string>& params) {
  uint8_t buf[dwp::kRecordBufferSize];
  // Starts at offset 0, unlike the converter buffers, because the id and serial are written here
  // as part of the record.
  dwp::RecordWriter w = dwp::record_writer(buf, sizeof(buf), 0, dwp::kClientStringBound);
  dwp::writer_put_int(&w, id);
  dwp::writer_put_int(&w, serial);
  dwp::writer_put_int(&w, static_cast<int32_t>(params.size()));
  for (const auto& p : params) {
    // A "#" followed by at least one more character marks an integer, so "#1" is written as 1. A
    // lone "#" goes out as a string.
    if (p.size() > 1 && p[0] == '#') dwp::writer_put_int(&w, std::stoi(p.substr(1)));
    else dwp::writer_put_string(&w, p.data(), p.size());
  }
  return std::vector<uint8_t>(buf, buf + w.len);
}

// Takes a client id through the RIL number to its table row, builds the request with token 555 and
// returns it as text. "<no row>" means the id is not served, "<bad>" that the row exists but the
// parameters were rejected.
std::string dispatched(int32_t id, const std::vector<std::string>& params) {
  std::vector<uint8_t> rec = clientRecord(id, 1, params);
  const dwps::CommandInfo* row = dwps::findCommand(dwps::rilNumberForId(id));
  if (row == nullptr) return "<no row>";
  android::Parcel p;
  if (dwps::buildRilRequest(row, 555, rec.data(), rec.size(), &p) != 0) return "<bad>";
  int32_t req = 0, token = 0;
  bool ok = false;
  return rildsim::decodeRequest(p.data(), p.dataSize(), &req, &token, &ok);
}

// Parameters are not always passed straight through: id 302 sends only its fourth and second ones,
// in that order, id 5 turns its integer into a string among fixed ones, and id 309 needs none at
// all. For id 51, 6 becomes 105 and 1 becomes 11, the reverse of the converter for that answer,
// while the unknown 42 falls back to 1. A string of 79 characters is accepted and one of 80 is
// not.
TEST(Dispatchers, RilRequestsFromClientRecords) {
  struct Case {
    int32_t id;
    std::vector<std::string> params;
    const char* want;
  } cases[] = {
      {62, {}, "19 555"},
      {2, {"1234"}, "2 555 i:1 s:1234"},
      {3, {"12345678", "4321"}, "3 555 i:2 s:12345678 s:4321"},
      {5, {"#1", "1234"}, "43 555 i:5 s:SC s:1 s:1234 s:7 n"},
      {5, {"#0", "1234"}, "43 555 i:5 s:SC s:0 s:1234 s:7 n"},
      {302, {"#0", "Simnet", "SIM", "00101", "#7"}, "47 555 i:2 s:00101 s:Simnet"},
      {51, {"#6"}, "73 555 i:1 i:105"},
      {51, {"#1"}, "73 555 i:1 i:11"},
      {51, {"#3"}, "73 555 i:1 i:103"},
      {51, {"#42"}, "73 555 i:1 i:1"},
      {67, {"#1"}, "23 555 i:1 i:1"},
      {170, {"abc"}, "146 555 s:abc"},
      {160, {}, "136 555"},
      {161, {"Acc355word"}, "137 555 s:Acc355word"},
      {2, {std::string(79, '9')}, ""},
      {2, {std::string(80, '9')}, "<bad>"},
      {5, {"#1"}, "<bad>"},
      {51, {}, "<bad>"},
      {309, {}, "27 555 i:8 s:16 s:0 s:kvnet s:guest s:guest s:3 s:IPV4V6 i:1"},
      {310, {}, "41 555 i:2 s:1 s:1"},
      {152, {}, "<no row>"},
  };
  for (const auto& c : cases) {
    // An empty want stands for the 79-character row, whose text has to be built at run time.
    std::string want = c.want[0] ? c.want : "2 555 i:1 s:" + std::string(79, '9');
    EXPECT_EQ(dispatched(c.id, c.params), want) << c.id;
  }
  // A count beyond the record's integers.
  std::vector<uint8_t> rec = clientRecord(67, 1, {"#1"});
  // Offset 8 is the third word, after id and serial: the count now claims three parameters while
  // only one follows.
  dwp::put_le32(rec.data() + 8, 3);
  android::Parcel p;
  EXPECT_EQ(dwps::buildRilRequest(dwps::findCommand(23), 1, rec.data(), rec.size(), &p),
            dwps::kBadClientRecord);
}

// Zero means "no mapping" in the lookups, so an unknown id such as 999 and the id 0 both yield it.
TEST(IdMap, BothDirections) {
  EXPECT_EQ(dwps::rilNumberForId(62), 19);
  EXPECT_EQ(dwps::idForRilNumber(19), 62);
  EXPECT_EQ(dwps::idForRilNumber(1009), 404);
  EXPECT_EQ(dwps::idForRilNumber(1058), 409);
  EXPECT_EQ(dwps::rilNumberForId(179), 155);
  EXPECT_EQ(dwps::rilNumberForId(999), 0);
  EXPECT_EQ(dwps::rilNumberForId(0), 0);
  size_t n = 0;
  const dwps::CommandInfo* t = dwps::commandTable(&n);
  // A table row without a client id would produce answers that cannot be labelled, so each row
  // must map back to a non-zero id.
  for (size_t i = 0; i < n; ++i)
    EXPECT_NE(dwps::idForRilNumber(t[i].requestNumber), 0) << t[i].requestNumber;
}

// The bridge writes to fd_[0] and the test reads as the client from fd_[1]. Requests, tokens and
// client slots are global state in dwps, so they are reset around each test.
class AnswerPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0);
    // With a non-blocking client end, received() returns an empty list when nothing was sent
    // instead of hanging.
    fcntl(fd_[1], F_SETFL, O_NONBLOCK);
    dwps::purgeAllRequests();
    // The first request of a test gets token 101 and each later one the next number; the literal
    // tokens in the answers depend on this.
    dwps::resetTokenCounter(100);
  }
  void TearDown() override {
    dwps::purgeAllRequests();
    // Slots still holding this test's descriptors would let a later notice go to a closed or
    // reused descriptor.
    for (auto& s : dwps::s_clientSlots) s.store(0);
    close(fd_[0]);
    close(fd_[1]);
  }
  void request(int32_t id, int32_t serial, const std::vector<std::string>& params) {
    std::vector<uint8_t> rec = clientRecord(id, serial, params);
    dwps::multiRequstNotify(fd_[0], rec.data(), rec.size());
  }
  // The items start with the token and the RIL error, followed by the answer's data. No worker
  // step is needed first, since the answer is matched by token alone.
  void answer(const std::string& items) {
    android::Parcel p = parcelOf(items);
    dwps::processSolicited(p);
  }
  // What the client received, as words.
  Ints received() {
    uint8_t buf[4096];
    ssize_t n = read(fd_[1], buf, sizeof(buf));
    Ints out;
    for (ssize_t i = 0; i + 4 <= n; i += 4) out.push_back(dwp::get_le32(buf + i));
    return out;
  }
  int fd_[2];
};

// A record reads length, id, serial, code, parameter count, parameters. The length leaves out its
// own word, so six further words give 24. The client sees its own serial 7, not token 101.
TEST_F(AnswerPath, AnswersGoBackWithTheClientSerialAndErrorMapping) {
  request(62, 7, {});
  EXPECT_EQ(dwps::pendingRequestCount(), 1u);
  answer("i:101 i:0" + fourteen(12, 0, 0));
  EXPECT_EQ(received(), (Ints{24, 62, 7, 0, 2, 4, 89}));

  request(2, 8, {"0000"});
  answer("i:102 i:3 i:1 i:2");
  // RIL error 3 becomes 1002, and the data that came with the error is still converted and
  // delivered.
  EXPECT_EQ(received(), (Ints{20, 2, 8, 1002, 1, 2}));

  request(302, 9, {"#0", "Simnet", "SIM", "00101", "#7"});
  answer("i:103 i:2");
  // On failure this request reports 2 as its single parameter, where the converter alone gives 0.
  EXPECT_EQ(received(), (Ints{20, 302, 9, 1004, 1, 2}));

  struct Case {
    int32_t rilError;
    int32_t code;
  } errors[] = {{1, 1001}, {15, 1003}, {44, 1004}};
  // Continues after the three tokens used above and must advance once per request.
  int32_t token = 104;
  for (const auto& e : errors) {
    request(1, 10, {});
    answer("i:" + std::to_string(token++) + " i:" + std::to_string(e.rilError));
    EXPECT_EQ(received(), (Ints{16, 1, 10, e.code, 0}));
  }

  request(58, 11, {});
  // The RIL reports success, but three strings are too few for the converter, so the client gets
  // 1004 without parameters.
  answer("i:" + std::to_string(token++) + " i:0 i:3 s:1 s: s:");
  EXPECT_EQ(received(), (Ints{16, 58, 11, 1004, 0}));
  EXPECT_EQ(dwps::pendingRequestCount(), 0u);
  EXPECT_EQ(dwps::tokenRecordCount(), 0u);

  // Unknown token: dropped.
  answer("i:999 i:0");
  EXPECT_EQ(received(), Ints{});
}

TEST_F(AnswerPath, UnservedIdsAndUnsentRequestsLeaveNothingBehind) {
  request(999, 1, {});
  request(152, 2, {});
  EXPECT_EQ(dwps::pendingRequestCount(), 0u);
  // The token is spent all the same.
  request(62, 3, {});
  // The two unserved requests used up 101 and 102, which makes this one 103.
  answer("i:103 i:0" + fourteen(12, 0, 0));
  EXPECT_EQ(received(), (Ints{24, 62, 3, 0, 2, 4, 89}));

  // No RIL connection: the worker cannot write and forgets the request.
  for (int i = 0; i < 50; ++i) request(62, i, {});
  // Steps until the worker has nothing left to do. The client gets no record for these requests,
  // as the last check shows.
  while (dwps::requestWorkerStep(false)) {
  }
  EXPECT_EQ(dwps::pendingRequestCount(), 0u);
  EXPECT_EQ(dwps::tokenRecordCount(), 0u);
  EXPECT_EQ(received(), Ints{});
}

// The string is one character over the accepted length. Unlike a failed write, this failure is
// reported to the client under its own serial.
TEST_F(AnswerPath, UnreadableClientParametersAreAnswered1004) {
  request(2, 5, {std::string(80, '1')});
  EXPECT_TRUE(dwps::requestWorkerStep(false));
  EXPECT_EQ(received(), (Ints{16, 2, 5, 1004, 0}));
  EXPECT_EQ(dwps::pendingRequestCount(), 0u);
}

// Both the queue and the token records must be cleared, because descriptor numbers are reused and
// a late answer could otherwise reach another client.
TEST_F(AnswerPath, DepartingClientsRequestsAreDropped) {
  request(62, 1, {});
  request(62, 2, {});
  dwps::dropClientRequests(fd_[0]);
  EXPECT_EQ(dwps::pendingRequestCount(), 0u);
  EXPECT_EQ(dwps::tokenRecordCount(), 0u);
}

TEST_F(AnswerPath, NoticesGoToEveryClient) {
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  dwps::s_clientSlots[0].store(fd_[0]);
  // The second client sits in slot 5 with unused slots before it, so delivery must not stop at the
  // first gap.
  dwps::s_clientSlots[5].store(other[0]);
  android::Parcel p = parcelOf("i:1009" + fourteen(0, 15, 0));
  dwps::processUnsolicited(p);
  EXPECT_EQ(received(), (Ints{24, 404, 0, 0, 2, 3, 15}));
  uint8_t buf[64];
  // Seven words including the length word: the same record the first client received.
  EXPECT_EQ(read(other[1], buf, sizeof(buf)), 28);
  android::Parcel q = parcelOf("i:1002");
  dwps::processUnsolicited(q);
  EXPECT_EQ(received(), (Ints{16, 403, 0, 0, 0}));
  // None of these may reach the client: 1058 has an id but this notice is not forwarded, 1009
  // carries too few integers, and 1234 is unknown.
  for (const char* ignored : {"i:1058 i:1", "i:1009 i:3", "i:1234"}) {
    android::Parcel r = parcelOf(ignored);
    dwps::processUnsolicited(r);
    EXPECT_EQ(received(), Ints{}) << ignored;
  }
  close(other[0]);
  close(other[1]);
}

TEST(Peers, UidListSetting) {
  std::vector<uid_t> u;
  EXPECT_TRUE(dwps::parsePeerUids("1000,1001", &u));
  EXPECT_EQ(u, (std::vector<uid_t>{1000, 1001}));
  // One bad entry rejects the whole list: trailing letters, an empty item at either end, a sign, a
  // space, or a number too large for a uid.
  for (const char* bad : {"10x", "1000,", ",1", "-1", "1 2", "99999999999"}) {
    std::vector<uid_t> v;
    EXPECT_FALSE(dwps::parsePeerUids(bad, &v)) << bad;
  }
}

}  // namespace
