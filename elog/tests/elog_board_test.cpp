// kt-elog in a board against modem-sim's log channels: capture into files, stop by signal,
// hand-over to a PC log agent, restart after the AT channel daemon restarted, early exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "msim_log_client.h"
#include "support/board_test.h"
#include "elog/elog_util.h"
#include "tavd/notify.h"

namespace {

using board_test::prop;
using board_test::read_file;
using board_test::wait_for;

const char kCfgDir[] = "/data/elog-test";
const char kIntents[] = "/data/board/intents";

std::vector<pid_t> elog_pids() { return board_test::pids_of({"/system/bin/kt-elog"}); }

std::string sim_log() { return msim_log::entries(); }
bool sim_saw(const std::string& what) { return msim_log::saw(what); }

// Exit statuses broadcast after `from` bytes of the intents record.
std::vector<int> statuses_since(size_t from) {
  std::vector<int> out;
  std::string all = read_file(kIntents);
  if (from > all.size()) return out;
  std::string s = all.substr(from);
  size_t pos = 0;
  while ((pos = s.find("KT_ELOG_EXIT_STATUS", pos)) != std::string::npos) {
    size_t at = s.find("Status ", pos);
    size_t eol = s.find('\n', pos);
    if (at != std::string::npos && at < eol) out.push_back(atoi(s.c_str() + at + 7));
    pos = eol == std::string::npos ? s.size() : eol;
  }
  return out;
}

// Starts kt-elog finished so far: each says so after the last request it wrote.
size_t starts() {
  const std::string log = read_file("/dev/log/main");
  size_t n = 0;
  for (size_t p = log.find("start_modem success."); p != std::string::npos; p = log.find("start_modem success.", p + 1)) ++n;
  return n;
}

// The only file in a folder whose name ends with `tail`.
std::string find_file(const std::string& dir, const std::string& tail) {
  std::string out;
  board_test::run({"ls", dir}, &out);
  size_t start = 0;
  while (start < out.size()) {
    size_t eol = out.find('\n', start);
    std::string name = out.substr(start, eol - start);
    if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
      return dir + "/" + name;
    }
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  return "";
}

void write_setup() {
  mkdir(kCfgDir, 0755);
  std::ofstream(std::string(kCfgDir) + "/hls.flt") << "HEADER01FILTERDATA-HLS";
  std::ofstream(std::string(kCfgDir) + "/pfm.flt") << "HEADER01FILTERDATA-PFM";
  std::ofstream(std::string(kCfgDir) + "/kt-elog.cfg")
      << "elog.open.pf = 0\nelog.open.pfm = 1\nelog.open.hls = 1\nelog.open.l1 = 0\nelog.open.l2 = 0\n"
      << "elog.filter.hls = " << kCfgDir << "/hls.flt\n"
      << "elog.filter.pfm = " << kCfgDir << "/pfm.flt\n"
      << "elog.log.path = /data\nelog.log.name = elog\nelog.circle.size = 1\nelog.circle.files = 2\n"
      << "elog.output.pf.bin = 1\n";
}

// modem-sim's log channels back at their start: default answers and streams, an empty log.
struct Sim {
  Sim() { EXPECT_TRUE(msim_log::reset()); }
};

class ElogBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    write_setup();
    intents_from_ = read_file(kIntents).size();
  }
  void TearDown() override {
    for (pid_t p : elog_pids()) kill(p, SIGTERM);
    EXPECT_TRUE(wait_for([] { return elog_pids().empty(); }));
  }
  // Starts the service and waits until both channels are set up and streaming.
  pid_t start_capture() {
    const size_t before = starts();
    board_test::run({"setprop", "ctl.start", "kt-elog"});
    EXPECT_TRUE(wait_for([] { return sim_saw("hls 12227") && sim_saw("pfm 18"); }))
        << sim_log();
    EXPECT_TRUE(wait_for([&] { return starts() > before; }));
    std::vector<pid_t> pids = elog_pids();
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? -1 : pids[0];
  }
  size_t intents_from_ = 0;
};

TEST_F(ElogBoard, CaptureWritesChannelFilesAndStopsOnSigterm) {
  Sim sim;
  pid_t pid = start_capture();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_for([] { return sim_saw("hls filter") && sim_saw("pfm filter"); })) << sim_log();
  // hls: the header carries the modem's time stamp (big-endian), then the stream follows.
  std::string hls_head;
  EXPECT_TRUE(wait_for([&] {
    hls_head = find_file("/data/elog/HLS", "_head.bin");
    std::string h = read_file(hls_head);
    return h.size() >= 256 + 3 * 1026 && h.compare(43, 4, "\xA1\xB2\xC3\xD4") == 0;
  })) << hls_head;
  std::string h = read_file(hls_head);
  EXPECT_EQ(h.compare(0, 13, "KestrovaUeLog"), 0);
  EXPECT_EQ(h[18], 1);
  EXPECT_NE(h.find(std::string(1000, '\x42')), std::string::npos);
  EXPECT_EQ(read_file("/data/elog/HLS/log_up_data.dat").compare(0, 2, "\xF3\x64"), 0);
  // pfm: special blocks in files of their own, the rest in the channel's files.
  EXPECT_TRUE(wait_for([] {
    return read_file("/data/elog/PFM/ip_data.bin").find("IPDATA-0123456789") != std::string::npos &&
           read_file("/data/elog/PFM/binary_data.bin").find("BINDATA-abcdef") != std::string::npos;
  }));
  std::string pfm_head;
  EXPECT_TRUE(wait_for([&] {
    pfm_head = find_file("/data/elog/PFM", "_head.bin");
    std::string p = read_file(pfm_head);
    return p.find("PLAINBLOCK") != std::string::npos && p.find(std::string(2000, '\x77')) != std::string::npos;
  }));
  std::string p = read_file(pfm_head);
  EXPECT_EQ(p.find("IPDATA"), std::string::npos);
  EXPECT_EQ(p.compare(43, 4, "\x44\x33\x22\x11"), 0);

  // A second instance waits for the lock (its waits scaled down), gives up without a
  // broadcast and leaves the first one capturing.
  EXPECT_EQ(board_test::run({"env", "BOARD_TIME_SCALE=0.01", "/system/bin/kt-elog", "-c",
                             std::string(kCfgDir) + "/kt-elog.cfg"}),
            0);
  EXPECT_EQ(elog_pids(), std::vector<pid_t>{pid});

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_for([] { return elog_pids().empty(); }));
  EXPECT_TRUE(wait_for([] { return sim_saw("hls 12029") && sim_saw("pfm 12"); })) << sim_log();
  EXPECT_TRUE(wait_for([&] { return !statuses_since(intents_from_).empty(); }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{0});
  EXPECT_EQ(prop("kt.elog.result"), "0");
}

TEST_F(ElogBoard, PcLogStartOnTheSocketHandsTheChannelsOver) {
  Sim sim;
  pid_t pid = start_capture();
  ASSERT_GT(pid, 0);
  auto send_text = [](const std::string& text) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "/tmp/UNIX.elog.domain");
    bool ok = wait_for([&] { return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0; });
    if (ok) ok = write(s, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    char b;
    // The collector closes a connection once it has read the message.
    if (ok) ok = read(s, &b, 1) == 0;
    close(s);
    return ok;
  };
  ASSERT_TRUE(send_text("hello"));
  EXPECT_EQ(elog_pids(), std::vector<pid_t>{pid});
  ASSERT_TRUE(send_text("xx pc_log_start"));
  EXPECT_TRUE(wait_for([] { return elog_pids().empty(); }));
  EXPECT_TRUE(sim_saw("hls 12029") && sim_saw("pfm 12")) << sim_log();
  // The broadcast runs in the background: it may be recorded after the collector is gone.
  EXPECT_TRUE(wait_for([&] { return !statuses_since(intents_from_).empty(); }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{103});
  EXPECT_TRUE(board_test::wait_prop("init.svc.kt-elog", "stopped"));
}

TEST_F(ElogBoard, PlogStartNoticeHandsTheChannelsOver) {
  Sim sim;
  ASSERT_GT(start_capture(), 0);
  EXPECT_TRUE(wait_for([&] {
    tav_process_notify_send_event(TAV_NOTIFY_EVENT_PLOG_START, nullptr);
    return !statuses_since(intents_from_).empty();
  }));
  EXPECT_TRUE(wait_for([] { return elog_pids().empty(); }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{103});
  EXPECT_TRUE(sim_saw("hls 12029") && sim_saw("pfm 12")) << sim_log();
  EXPECT_TRUE(board_test::wait_prop("init.svc.kt-elog", "stopped"));
}

TEST_F(ElogBoard, TavdRestartStopsWithoutReleaseAndInitStartsItAgain) {
  Sim sim;
  pid_t pid = start_capture();
  ASSERT_GT(pid, 0);
  const size_t before = starts();
  // The notice listener is up once the capture runs; send until the collector reacts.
  EXPECT_TRUE(wait_for([&] {
    tav_process_notify_send_event(TAV_NOTIFY_EVENT_TAVD_RESTART, nullptr);
    return !statuses_since(intents_from_).empty();
  }));
  EXPECT_EQ(statuses_since(intents_from_), std::vector<int>{105});
  EXPECT_TRUE(wait_for([&] {
    std::vector<pid_t> now = elog_pids();
    return now.size() == 1 && now[0] != pid;
  }, 60000));
  // The new instance has finished its start before the test stops it.
  EXPECT_TRUE(wait_for([&] { return starts() > before; }));
  EXPECT_FALSE(sim_saw("hls 12029")) << sim_log();
  EXPECT_FALSE(sim_saw("pfm 12")) << sim_log();
}

struct EarlyExitCase {
  std::vector<std::string> args;
  int status;
};

TEST_F(ElogBoard, EarlyExitsReportTheirStatus) {
  const std::string cfg = std::string(kCfgDir) + "/kt-elog.cfg";
  const EarlyExitCase cases[] = {
      {{"-p", "-c", cfg}, 0},   // automatic start switched off
      {{"-l", "/data"}, 10},    // no configuration file named
  };
  for (const EarlyExitCase& c : cases) {
    size_t from = read_file(kIntents).size();
    std::vector<std::string> argv = {"/system/bin/kt-elog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(board_test::run(argv), 0);
    EXPECT_TRUE(wait_for([&] { return !statuses_since(from).empty(); }));
    EXPECT_EQ(statuses_since(from), std::vector<int>{c.status});
  }
}

}  // namespace
