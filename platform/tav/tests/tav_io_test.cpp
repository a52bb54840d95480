// Pseudo-terminals, files and configuration of the OS-abstraction library.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/board_test.h"
#include "tav/tav_cfg.h"
#include "tav/tav_man.h"
#include "tav/tav_os.h"

namespace {

using namespace std::chrono_literals;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tav-io-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

double thread_cpu_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

using TavPty = TempDir;

TEST_F(TavPty, PublishesRawLinkAndCarriesBytes) {
  const std::string link = path("TTYTAV01");
  int32_t err = 1;
  int32_t h = tp_man_comm_pty_open(link.c_str(), &err);
  ASSERT_GE(h, 0);
  EXPECT_EQ(err, 0);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);  // never world-writable

  int client = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0);
  ASSERT_EQ(write(client, "AT\r", 3), 3);
  uint8_t buf[64];
  uint32_t len = 0;
  int32_t n = tp_man_comm_pty_recv(h, buf, sizeof(buf), &len, 5000);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "AT\r");
  // Raw line: no echo came back to the client, and our answer goes through unchanged.
  const uint8_t answer[] = "\r\nOK\r\n";
  EXPECT_EQ(tp_man_comm_pty_send(h, answer, 6, -1), 6);
  char cbuf[16] = {};
  ASSERT_EQ(read(client, cbuf, sizeof(cbuf)), 6);
  EXPECT_EQ(std::string(cbuf, 6), "\r\nOK\r\n");
  EXPECT_EQ(tp_man_comm_pty_recv(h, buf, sizeof(buf), &len, 20), 0);
  close(client);
  EXPECT_EQ(tp_man_comm_pty_close(h), 0);
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(tp_man_comm_pty_close(h), -1);
  EXPECT_EQ(tp_man_comm_pty_open("", &err), -1);
  EXPECT_EQ(err, -1);
}

TEST_F(TavPty, ClientGoneGivesLinkLostOnceWithoutSpinning) {
  const std::string link = path("TTYTAV02");
  int32_t h = tp_man_comm_pty_open(link.c_str(), nullptr);
  ASSERT_GE(h, 0);
  int client = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0);
  close(client);
  uint8_t buf[64];
  uint32_t len = 7;
  EXPECT_EQ(tp_man_comm_pty_recv(h, buf, sizeof(buf), &len, 1000), TP_MAN_PTY_LINK_LOST);
  EXPECT_EQ(len, 0u);

  // A receive loop while nobody holds the client side: the thread mostly sleeps.
  std::atomic<double> cpu_ms{0};
  std::atomic<int> lost{0};
  std::atomic<int> calls{0};
  std::thread loop([&] {
    const double start = thread_cpu_ms();
    auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
      uint32_t l = 0;
      if (tp_man_comm_pty_recv(h, buf, sizeof(buf), &l, 20) == TP_MAN_PTY_LINK_LOST) lost++;
      calls++;
    }
    cpu_ms = thread_cpu_ms() - start;
  });
  loop.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_LT(cpu_ms.load(), 50.0);  // well under 5% of one CPU over the second
  EXPECT_LT(calls.load(), 200);

  // The next client is served on the same pseudo-terminal.
  client = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0);
  ASSERT_EQ(write(client, "ATI\r", 4), 4);
  int32_t n = 0;
  ASSERT_TRUE(board_test::wait_for([&] {
    n = tp_man_comm_pty_recv(h, buf, sizeof(buf), &len, 100);
    return n != 0;
  }));
  EXPECT_EQ(n, 4);
  close(client);
  EXPECT_EQ(tp_man_comm_pty_recv(h, buf, sizeof(buf), &len, 1000), TP_MAN_PTY_LINK_LOST);
  tp_man_comm_pty_close(h);
}

// A reader that waits without a time-out: each client's bytes, each departure once (also of
// a client that came and went while nobody was reading), and each client finds the
// pseudo-terminal as it was made, with nothing of the one before.
TEST_F(TavPty, EveryClientFindsThePtyAsPublished) {
  const std::string link = path("TTYTAV03");
  const int32_t h = tp_man_comm_pty_open(link.c_str(), nullptr);
  ASSERT_GE(h, 0);
  uint8_t buf[64];
  uint32_t len = 0;
  auto recv_forever = [&] { return tp_man_comm_pty_recv(h, buf, sizeof(buf), &len, -1); };

  // A client leaves the mode a terminal program would leave behind.
  int client = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0);
  ASSERT_EQ(write(client, "AT\r", 3), 3);
  EXPECT_EQ(recv_forever(), 3);
  struct termios t;
  ASSERT_EQ(tcgetattr(client, &t), 0);
  t.c_lflag |= ECHO | ICANON;
  ASSERT_EQ(tcsetattr(client, TCSANOW, &t), 0);
  close(client);
  EXPECT_EQ(recv_forever(), TP_MAN_PTY_LINK_LOST);

  // A client leaves answers unread.
  client = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0);
  const uint8_t answer[] = "\r\nOK\r\n";
  EXPECT_EQ(tp_man_comm_pty_send(h, answer, 6, -1), 6);
  close(client);
  EXPECT_EQ(recv_forever(), TP_MAN_PTY_LINK_LOST);
  // Bytes for the client that left are dropped, not kept for the next one.
  EXPECT_EQ(tp_man_comm_pty_send(h, answer, 6, -1), 0);

  // A client that comes and goes while nobody reads is a departure of its own.
  client = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0);
  close(client);
  EXPECT_EQ(recv_forever(), TP_MAN_PTY_LINK_LOST);

  // The next client: raw mode, nothing left to read, and its bytes reach the reader that
  // waits for them.
  client = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  ASSERT_EQ(tcgetattr(client, &t), 0);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
  char cbuf[16];
  EXPECT_EQ(read(client, cbuf, sizeof(cbuf)), -1);
  EXPECT_EQ(errno, EAGAIN);
  std::atomic<int32_t> got{0};
  std::thread reader([&] { got = recv_forever(); });
  ASSERT_EQ(write(client, "ATI\r", 4), 4);
  reader.join();
  EXPECT_EQ(got.load(), 4);
  close(client);
  EXPECT_EQ(recv_forever(), TP_MAN_PTY_LINK_LOST);

  // Closing the handle ends a reader that waits for the next client.
  std::thread waiting([&] { got = recv_forever(); });
  EXPECT_EQ(tp_man_comm_pty_close(h), 0);
  waiting.join();
  EXPECT_EQ(got.load(), -1);
}

TEST_F(TavPty, WriteTimeoutCounterWhileTheClientNeverReads) {
  kt_tav_cfg_st.pty_write_timeout_ms = 100;
  const std::string link = path("TTYTAV19");
  int32_t h = tp_man_comm_pty_open(link.c_str(), nullptr);
  ASSERT_GE(h, 0);
  int client = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  EXPECT_EQ(pty_write_timeout_count.load(), 0);
  EXPECT_EQ(tav_kill_self_if_flush_tty_dead(), 0);  // nothing stuck: nothing happens

  std::vector<uint8_t> big(1 << 20, 'x');
  std::atomic<int32_t> written{-2};
  std::thread writer([&] {
    written = tp_man_comm_pty_send(h, big.data(), static_cast<uint32_t>(big.size()), -1);
  });
  ASSERT_TRUE(board_test::wait_for([] { return pty_write_timeout_count.load() == 1; }));
  EXPECT_EQ(written.load(), -2);  // still blocked
  // The client starts reading: the write completes and the counter drops again.
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    char buf[65536];
    while (draining.load()) {
      if (read(client, buf, sizeof(buf)) <= 0) std::this_thread::sleep_for(1ms);
    }
  });
  writer.join();
  draining = false;
  drain.join();
  EXPECT_EQ(written.load(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(pty_write_timeout_count.load(), 0);

  // With a time-out the write gives up and reports what it wrote.
  int32_t part = tp_man_comm_pty_send(h, big.data(), static_cast<uint32_t>(big.size()), 50);
  EXPECT_GE(part, 0);
  EXPECT_LT(part, static_cast<int32_t>(big.size()));
  close(client);
  tp_man_comm_pty_close(h);
  kt_tav_cfg_st.pty_write_timeout_ms = 3000;
}

TEST_F(TavPty, CloseDuringABlockedWriteLeavesTheNextTerminalAlone) {
  kt_tav_cfg_st.pty_write_timeout_ms = 100;
  const std::string link = path("TTYTAV21");
  int32_t a = tp_man_comm_pty_open(link.c_str(), nullptr);
  ASSERT_GE(a, 0);
  int client_a = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);  // never reads
  ASSERT_GE(client_a, 0);
  std::vector<uint8_t> big(1 << 20, 'x');
  std::atomic<int32_t> written{-2};
  std::thread writer([&] {
    written = tp_man_comm_pty_send(a, big.data(), static_cast<uint32_t>(big.size()), -1);
  });
  ASSERT_TRUE(board_test::wait_for([] { return pty_write_timeout_count.load() == 1; }));
  EXPECT_EQ(tp_man_comm_pty_close(a), 0);
  // A new terminal opened at once must not get the old write's bytes.
  int32_t b = tp_man_comm_pty_open(link.c_str(), nullptr);
  ASSERT_GE(b, 0);
  int client_b = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client_b, 0);
  std::string got;
  auto drain = [&] {
    char buf[65536];
    ssize_t n = read(client_b, buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  };
  // The new client reads meanwhile, so a write that went astray would finish too.
  EXPECT_TRUE(board_test::wait_for([&] {
    drain();
    return written.load() != -2;
  }));
  writer.join();
  EXPECT_GE(written.load(), 0);
  EXPECT_LT(written.load(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(pty_write_timeout_count.load(), 0);
  const uint8_t mark[] = "MARK";
  ASSERT_EQ(tp_man_comm_pty_send(b, mark, 4, -1), 4);
  ASSERT_TRUE(board_test::wait_for([&] {
    drain();
    return got.size() >= 4;
  }));
  EXPECT_EQ(got.substr(0, 4), "MARK");
  close(client_a);
  close(client_b);
  EXPECT_EQ(tp_man_comm_pty_close(b), 0);
  kt_tav_cfg_st.pty_write_timeout_ms = 3000;
}

TEST(TavPtyDeathTest, StuckWriteEndsTheProcessForARestart) {
  pty_write_timeout_count = 1;  // as while a flush write is stuck
  EXPECT_EXIT(tav_kill_self_if_flush_tty_dead(), ::testing::ExitedWithCode(1), "");
  pty_write_timeout_count = 0;
}

TEST_F(TavPty, StaleLinkIsRemoved) {
  const std::string link = path("TTYTAV20");
  ASSERT_EQ(symlink("/dev/pts/nowhere", link.c_str()), 0);
  tp_man_pty_record_st rec{};
  static_assert(sizeof(rec) == TP_MAN_PTY_RECORD_SIZE, "record size");
  ASSERT_LT(link.size(), sizeof(rec.mapping_name));
  memcpy(reinterpret_cast<char*>(&rec) + TP_MAN_PTY_RECORD_NAME_OFFSET, link.c_str(), link.size());
  EXPECT_EQ(pty_close_single_expand(&rec), 0);
  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(pty_close_single_expand(&rec), 0);  // nothing there: fine
  tp_man_pty_record_st empty{};
  EXPECT_EQ(pty_close_single_expand(&empty), -1);
  // A live pseudo-terminal of this process under the name is closed too.
  int32_t h = tp_man_comm_pty_open(link.c_str(), nullptr);
  ASSERT_GE(h, 0);
  EXPECT_EQ(pty_close_single_expand(&rec), 0);
  EXPECT_EQ(tp_man_comm_pty_close(h), -1);
}

// ---- files ---------------------------------------------------------------------------------

using TavFile = TempDir;

TEST_F(TavFile, UnbufferedHandlesSeeEachOther) {
  const std::string p = path("nv.bin");
  EXPECT_EQ(tp_fexist(p.c_str()), -1);
  ASSERT_EQ(tp_fcreate(p.c_str()), 0);
  EXPECT_EQ(tp_fexist(p.c_str()), 0);
  tp_file_st* a = tp_fopen(p.c_str(), "r+");
  tp_file_st* b = tp_fopen(p.c_str(), "rb+");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const uint32_t words[4] = {1, 2, 3, 4};
  EXPECT_EQ(tp_fwrite(words, 4, 4, a), 4u);  // no flush
  EXPECT_EQ(tp_flength(b), 16);
  uint32_t got[4] = {};
  EXPECT_EQ(tp_fread(got, 4, 4, b), 4u);
  EXPECT_EQ(memcmp(got, words, sizeof(words)), 0);
  EXPECT_EQ(tp_feof(b), 0);
  EXPECT_EQ(tp_fread(got, 4, 1, b), 0u);
  EXPECT_NE(tp_feof(b), 0);
  // Overwrite through one handle, read back through the other at once.
  ASSERT_EQ(tp_fseek(a, 4, SEEK_SET), 0);
  const uint32_t nine = 9;
  EXPECT_EQ(tp_fwrite(&nine, 4, 1, a), 1u);
  ASSERT_EQ(tp_fseek(b, 4, SEEK_SET), 0);
  EXPECT_EQ(tp_feof(b), 0);
  uint32_t one = 0;
  EXPECT_EQ(tp_fread(&one, 4, 1, b), 1u);
  EXPECT_EQ(one, 9u);
  // Items count whole: 10 bytes left from offset 6 give two 4-byte items.
  ASSERT_EQ(tp_fseek(b, 6, SEEK_SET), 0);
  uint8_t buf[12];
  EXPECT_EQ(tp_fread(buf, 4, 3, b), 2u);
  EXPECT_EQ(tp_fflush(a), 0);
  EXPECT_EQ(tp_fclose(a), 0);
  EXPECT_EQ(tp_fclose(b), 0);
  EXPECT_EQ(tp_fdelete(p.c_str()), 0);
  EXPECT_EQ(tp_fdelete(p.c_str()), -1);
  EXPECT_EQ(tp_fopen(p.c_str(), "r"), nullptr);
  EXPECT_EQ(tp_fopen(p.c_str(), "q"), nullptr);
  tp_file_st* w = tp_fopen(p.c_str(), "w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(tp_flength(w), 0);
  tp_fclose(w);
}

TEST_F(TavFile, RecoverFromBackupCopies) {
  const std::string p = path("nvram_fxt_data.bin");
  EXPECT_EQ(tp_os_fxt_file_recover(p.c_str()), -1);  // no backup at all
  {
    std::ofstream(p) << "good-1";
  }
  ASSERT_EQ(tp_os_fxt_file_backup(p.c_str()), 0);
  {
    std::ofstream(p) << "good-2";
  }
  ASSERT_EQ(tp_os_fxt_file_backup(p.c_str()), 0);
  {
    std::ofstream(p) << "damaged";
  }
  ASSERT_EQ(tp_os_fxt_file_recover(p.c_str()), 0);
  std::string text;
  std::ifstream(p) >> text;
  EXPECT_EQ(text, "good-2");
  // The newest copy unreadable: the older one is used.
  ASSERT_EQ(unlink((p + ".bak1").c_str()), 0);
  ASSERT_EQ(tp_os_fxt_file_recover(p.c_str()), 0);
  std::ifstream(p) >> text;
  EXPECT_EQ(text, "good-1");
}

// ---- configuration -------------------------------------------------------------------------

using TavCfg = TempDir;

TEST_F(TavCfg, ReadsTtyEntriesAndKeepsDefaultsOtherwise) {
  EXPECT_EQ(cfg_parse_init(path("missing.cfg").c_str()), -1);
  ASSERT_EQ(kt_tav_cfg_st.tty_num, 5u);
  EXPECT_STREQ(kt_tav_cfg_st.tty_info[0].name, "/dev/TTYTAV01");
  EXPECT_STREQ(kt_tav_cfg_st.tty_info[4].name, "/dev/TTYTAV21");
  EXPECT_EQ(kt_tav_cfg_st.pty_write_timeout_ms, 3000u);

  const std::string p = path("tavd.cfg");
  {
    std::ofstream f(p);
    f << "# comment\n"
      << "tty = /dev/TTYTAV07, 1\n"
      << "tty=/dev/TTYTAV08\n"
      << "tty = /dev/TTYTAV09, 7\n"                                 // bad flag: skipped
      << "tty = /dev/a-name-that-is-far-too-long-for-32, 0\n"     // too long: skipped
      << "unknown = 1\n"
      << "pty_write_timeout_ms = 250\r\n"
      << "modem_device = relative\n";                              // not a path: skipped
  }
  ASSERT_EQ(cfg_parse_init(p.c_str()), 0);
  ASSERT_EQ(kt_tav_cfg_st.tty_num, 2u);
  EXPECT_STREQ(kt_tav_cfg_st.tty_info[0].name, "/dev/TTYTAV07");
  EXPECT_EQ(kt_tav_cfg_st.tty_info[0].mux_flag, 1u);
  EXPECT_STREQ(kt_tav_cfg_st.tty_info[1].name, "/dev/TTYTAV08");
  EXPECT_EQ(kt_tav_cfg_st.tty_info[1].mux_flag, 0u);
  EXPECT_EQ(kt_tav_cfg_st.pty_write_timeout_ms, 250u);
  EXPECT_STREQ(kt_tav_cfg_st.modem_device, TP_MAN_DEFAULT_MODEM_DEVICE);

  {
    std::ofstream f(p);
    for (int i = 0; i < 70; i++) f << "tty = /dev/T" << i << ", 0\n";
  }
  ASSERT_EQ(cfg_parse_init(p.c_str()), 0);
  EXPECT_EQ(kt_tav_cfg_st.tty_num, static_cast<uint32_t>(KT_TAV_CFG_TTY_MAX));
  cfg_parse_init(path("missing.cfg").c_str());
}

TEST(TavCfgModes, SettersAndGetters) {
  EXPECT_EQ(cfg_set_tav_mode(KT_TAV_MODE_LITE), 0);
  EXPECT_EQ(cfg_get_tav_mode(), static_cast<uint32_t>(KT_TAV_MODE_LITE));
  cfg_set_tav_mode(KT_TAV_MODE_NORMAL);
  cfg_set_tav_socket_type(2);
  EXPECT_EQ(cfg_get_tav_socket_type(), 2u);
  cfg_set_tav_socket_client_num(7);
  EXPECT_EQ(cfg_get_tav_socket_client_num(), 7);
  EXPECT_EQ(cfg_set_tav_master_card(1), 0);
  EXPECT_EQ(cfg_get_tav_master_card(), 1u);
  EXPECT_EQ(cfg_set_tav_master_card(2), -1);
  EXPECT_EQ(cfg_get_tav_master_card(), 1u);
  cfg_set_tav_master_card(0);
  EXPECT_EQ(ata_user_init("/nonexistent/liblte-user.so"), -1);
  EXPECT_EQ(ata_user_init(nullptr), -1);
}

}  // namespace
