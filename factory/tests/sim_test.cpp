// SIM detection against test-held pseudo-terminals playing the AT channel daemon: answers to
// the card report, the repeats, missing ports and silence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_fm_items.h"

namespace {

// One port: answers "AT^DMPCHN=" with OK and each "AT^DUSIMR=2" with the next scripted
// answer (the last repeats); an empty answer is silence.
class FakePort {
 public:
  // Raw mode keeps the terminal from echoing answers or changing their line ends. The thread
  // starts last, once the descriptors it uses are set. If openpty fails, the path stays empty.
  FakePort(std::string dmpchn, std::vector<std::string> dusimr)
      : dmpchn_(std::move(dmpchn)), dusimr_(std::move(dusimr)) {
    char name[128];
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master_, &slave_, name, &raw, nullptr) == 0) path_ = name;
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must be joined before the descriptors are closed, since it still polls and reads
  // the master.
  ~FakePort() {
    stop_ = true;
    thread_.join();
    close(master_);
    close(slave_);
  }
  const std::string& path() const { return path_; }
  int reports() const { return reports_; }
  // Returns a copy made under the lock, because the serving thread may be adding to the list.
  std::vector<int> channels() {
    std::lock_guard<std::mutex> lock(mu_);
    return channels_;
  }

 private:
  // Collects bytes until a full line is there, so a command split over two reads or two commands
  // in one read are both handled. Commands it doesn't know get no answer.
  void serve() {
    std::string buf;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again, so the destructor doesn't wait long on
      // a quiet port.
      if (poll(&p, 1, 50) <= 0) continue;
      char c[256];
      ssize_t n = read(master_, c, sizeof c);
      if (n <= 0) continue;
      buf.append(c, static_cast<size_t>(n));
      size_t end;
      while ((end = buf.find("\r\n")) != std::string::npos) {
        std::string cmd = buf.substr(0, end);
        buf.erase(0, end + 2);
        std::string answer;
        if (cmd.rfind("AT^DMPCHN=", 0) == 0) {
          std::lock_guard<std::mutex> lock(mu_);
          // The channel number starts after the 10 characters of "AT^DMPCHN=".
          channels_.push_back(atoi(cmd.c_str() + 10));
          answer = dmpchn_;
        } else if (cmd == "AT^DUSIMR=2") {
          // With three answers, asks 0, 1 and 2 take their own and later ones stay at index 2. The
          // list must hold at least one entry, or size() - 1 would wrap round.
          size_t i = std::min(static_cast<size_t>(reports_), dusimr_.size() - 1);
          answer = dusimr_[i];
          // Counted before the answer is written, so whoever has received the answer also finds it
          // in the count.
          ++reports_;
        }
        if (!answer.empty() && write(master_, answer.data(), answer.size()) < 0) return;
      }
    }
  }
  std::string dmpchn_;
  std::vector<std::string> dusimr_;
  // The slave end is held open here too, so the master doesn't see a hang-up when the code under
  // test closes its own descriptor.
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reports_{0};
  std::mutex mu_;
  std::vector<int> channels_;
  std::thread thread_;
};

const char kOk[] = "\r\nOK\r\n";
const char kCard[] = "\r\n^DUSIMR: 1\r\n\r\nOK\r\n";
const char kNoCard[] = "\r\n^DUSIMR: 0\r\n\r\nOK\r\n";

TEST(SimDetection, AnswersDecideTheCards) {
  struct Case {
    const char* what;
    bool two_cards;
    std::vector<std::string> answers;
    bool found;
    int reports;  // card reports asked for
    const char* text;
  } cases[] = {
      {"one card present", false, {kCard}, true, 1, "侦测卡1: 通过\n"},
      {"one card absent", false, {kNoCard}, false, 1, "侦测卡1: 失败\n"},
      {"second card absent", true, {kCard, kNoCard}, false, 2, "侦测卡1: 通过\n侦测卡2: 失败\n"},
      {"both present", true, {kCard, kCard}, true, 2, "侦测卡1: 通过\n侦测卡2: 通过\n"},
      {"OK twice, then the report", false, {kOk, kOk, kCard}, true, 3, "侦测卡1: 通过\n"},
      {"OK only: absent after ten", false, {kOk}, false, kSimOkOnlyRepeats, "侦测卡1: 失败\n"},
      {"unknown answers: absent at the fourth", false, {"\r\nERROR\r\n"}, false, kSimUnknownRedos + 1,
       "侦测卡1: 失败\n"},
      {"unknown, then the report", false, {"\r\n+CME ERROR: 10\r\n", kCard}, true, 2, "侦测卡1: 通过\n"},
  };
  for (const Case& c : cases) {
    // New ports for each case start the report count and channel list from empty. The first port
    // would answer OK only, so a card can be found only through the second.
    FakePort first(kOk, {kOk}), second(kOk, c.answers);
    sim_ports() = SimPorts{first.path(), second.path()};
    std::atomic<unsigned> status{0};
    std::string text;
    EXPECT_EQ(sim_detect_pass(c.two_cards, &status, &text), c.found) << c.what;
    EXPECT_EQ(second.reports(), c.reports) << c.what;
    EXPECT_EQ(first.reports(), 0) << c.what << ": detection goes to the second port";
    // The status is the same with and without a card: it tells how far the ports came, not what
    // the detection found.
    EXPECT_EQ(status.load(), 0x103u) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
    std::vector<int> ch = second.channels();
    ASSERT_FALSE(ch.empty()) << c.what;
    // Card 1 is asked for on channel 0, and a second card makes 1 the last channel chosen.
    EXPECT_EQ(ch.front(), 0) << c.what;
    if (c.two_cards) {
      EXPECT_EQ(ch.back(), 1) << c.what;
    }
  }
}

TEST(SimDetection, MissingPortsFailWithTheirStatus) {
  // This port would report a card, so the failures below come from the missing port alone.
  FakePort port(kOk, {kCard});
  struct Case {
    std::string first, second;
    unsigned status;
  } cases[] = {
      {"/dev/none/TTYTAV01", port.path(), 0x101},
      {port.path(), "/dev/none/TTYTAV02", 0x1011},
  };
  for (const Case& c : cases) {
    sim_ports() = SimPorts{c.first, c.second};
    std::atomic<unsigned> status{0};
    std::string text;
    EXPECT_FALSE(sim_detect_pass(false, &status, &text));
    EXPECT_EQ(status.load(), c.status);
  }
}

TEST(SimDetection, SilenceEndsWithTheCardAbsent) {
  // The lists hold one empty answer instead of being empty, which the index in serve needs. The
  // channel command gets no reply either, yet the card report is still asked for. Each silent ask
  // counts like an unknown answer: the first one plus kSimUnknownRedos repeats.
  FakePort first("", {""}), second("", {""});
  sim_ports() = SimPorts{first.path(), second.path()};
  std::atomic<unsigned> status{0};
  std::string text;
  EXPECT_FALSE(sim_detect_pass(false, &status, &text));
  EXPECT_EQ(second.reports(), kSimUnknownRedos + 1);
}

TEST(SimAnswerClassifier, Table) {
  // The card report outranks the OK that follows it in the same answer. Other reports don't count
  // as one: "+EIND: 1" also carries a 1, but only its OK is used.
  struct Case {
    const char* answer;
    SimAnswer kind;
  } cases[] = {
      {"\r\n^DUSIMR: 1\r\n\r\nOK\r\n", SimAnswer::kPresent},
      {"^DUSIMR: 0", SimAnswer::kAbsent},
      {"^DUSIMR: ", SimAnswer::kAbsent},  // the report cut short
      {"\r\n+EIND: 1\r\n\r\nOK\r\n", SimAnswer::kOkOnly},
      {"\r\nERROR\r\n", SimAnswer::kUnknown},
      {"", SimAnswer::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(sim_classify(c.answer), c.kind) << c.answer;
}

}  // namespace
