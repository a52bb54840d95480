/*
 * Exercises the pseudo-terminal functions on real terminals, with the link placed in a temporary
 * directory. The fixture gives each test a closed record that already has its link name; tests
 * then open it, reach the slave through the link as a client would, and compare bytes, modes and
 * descriptor state. Others cover hang-up and reopening, opening twice, and records that must be
 * refused without leaving a descriptor behind.
 */
#include "support/pub_pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "test_dir.h"

namespace {

// Reads exactly n bytes from fd, waiting for each part with a generous deadline.
std::string read_n(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // The 30 seconds apply to each wait. A timeout, error or hang-up returns what has arrived, so
    // the caller's comparison fails instead of the test hanging.
    if (poll(&p, 1, 30000) <= 0) break;
    char buf[64];
    // Never asks for more than is still missing, so later bytes stay queued for the next check.
    // For n = 100, the first request is for 64 bytes, and 36 remain if it is filled.
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool write_all(int fd, const std::string& s) {
  return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// Whether this process may give a file to 1000:1001 (root outside a user namespace).
bool can_chown_to_radio(const TestDir& dir) {
  // Tries the change on a throwaway file. pub_pty_open tolerates a refused chown, so the owner can
  // be checked only where the change is permitted.
  std::string probe = dir.file("chown-probe");
  int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  bool ok = chown(probe.c_str(), 1000, 1001) == 0;
  unlink(probe.c_str());
  return ok;
}

class PubPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    map_ = dir_.file("ttyAT");
    ASSERT_EQ(ERR_NONE, pub_pty_set_mapping_name(&pty_, map_.c_str()));
  }
  void TearDown() override {
    // Closing also removes the link, and it runs before the directory member is destroyed. Tests
    // that end with a closed record skip it.
    if (pty_.m_ptm_fd > 0) pub_pty_close(&pty_);
  }
  TestDir dir_;
  std::string map_;
  pub_pty_st pty_{};  // zeroed: never opened
};

TEST_F(PubPty, PublishesSlaveUnderMappingNameReplacingAStaleLink) {
  // The link points to nothing, yet it occupies the name: symlink in pub_pty_open would fail if
  // the old entry were not removed first.
  ASSERT_EQ(0, symlink("/dev/pts/no-such-slave", map_.c_str()));
  ASSERT_EQ(ERR_NONE, pub_pty_open(&pty_));
  ASSERT_GT(pty_.m_ptm_fd, 2);
  EXPECT_EQ(0, strncmp(pty_.m_pts_name_a, "/dev/pts/", 9));

  char target[64] = {0};
  // readlink adds no terminator; the zeroed array and the byte held back supply it.
  ASSERT_GT(readlink(map_.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(pty_.m_pts_name_a, target);

  struct stat st;
  ASSERT_EQ(0, stat(map_.c_str(), &st));  // the slave node itself
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(0660u, st.st_mode & 07777);
  if (can_chown_to_radio(dir_)) {
    EXPECT_EQ(1000u, st.st_uid);
    EXPECT_EQ(1001u, st.st_gid);
  }

  // The record's mode field is 0, so the master must have stayed blocking.
  EXPECT_EQ(0, fcntl(pty_.m_ptm_fd, F_GETFL) & O_NONBLOCK);
  EXPECT_NE(0, fcntl(pty_.m_ptm_fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(PubPty, ExchangesRawBytesThroughTheSlave) {
  ASSERT_EQ(ERR_NONE, pub_pty_open(&pty_));
  int slave = open(map_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  // No echo, no CR/LF translation, no line buffering in either direction.
  const std::string request = "AT+CGMR\r\n";
  ASSERT_TRUE(write_all(slave, request));
  EXPECT_EQ(request, read_n(pty_.m_ptm_fd, request.size()));
  // The length 9 is six bytes for CR LF OK CR LF, then 0x03, 0x7f and a lone line feed. A terminal
  // in its usual mode would take 0x03 as interrupt and 0x7f as erase.
  const std::string answer = std::string("\r\nOK\r\n\x03\x7f\n", 9);
  ASSERT_TRUE(write_all(pty_.m_ptm_fd, answer));
  EXPECT_EQ(answer, read_n(slave, answer.size()));
  ASSERT_TRUE(write_all(slave, "Z"));
  EXPECT_EQ("Z", read_n(pty_.m_ptm_fd, 1));  // nothing of the answer came back as echo
  close(slave);
}

TEST_F(PubPty, HangUpThenReopenPublishesAFreshTerminalUnderTheSameName) {
  pty_.is_nonblock_mode = 1;
  ASSERT_EQ(ERR_NONE, pub_pty_open(&pty_));
  EXPECT_NE(0, fcntl(pty_.m_ptm_fd, F_GETFL) & O_NONBLOCK);
  char c;
  // No client has written anything, so a non-blocking read must return at once with EAGAIN.
  EXPECT_EQ(-1, read(pty_.m_ptm_fd, &c, 1));
  EXPECT_EQ(EAGAIN, errno);

  int slave = open(map_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  close(slave);
  // Closing the last slave descriptor hangs up the master. poll reports that even though only
  // POLLIN was requested, and on Linux the read then fails with EIO.
  pollfd p{pty_.m_ptm_fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 30000));
  EXPECT_EQ(-1, read(pty_.m_ptm_fd, &c, 1));
  EXPECT_EQ(EIO, errno);

  ASSERT_EQ(ERR_NONE, pub_pty_close(&pty_));
  EXPECT_EQ(-1, pty_.m_ptm_fd);
  struct stat st;
  // lstat does not follow links, so its failure shows that the link itself is gone and not just
  // its target.
  EXPECT_NE(0, lstat(map_.c_str(), &st));
  EXPECT_EQ(ERR_FAIL, pub_pty_close(&pty_));

  // The name is not set again: closing clears the slave name but keeps the link name, so the same
  // record can be reopened.
  ASSERT_EQ(ERR_NONE, pub_pty_open(&pty_));
  slave = open(map_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_TRUE(write_all(slave, "x"));
  EXPECT_EQ("x", read_n(pty_.m_ptm_fd, 1));
  close(slave);
}

TEST_F(PubPty, OpeningAnOpenRecordReplacesIt) {
  ASSERT_EQ(ERR_NONE, pub_pty_open(&pty_));
  ASSERT_EQ(ERR_NONE, pub_pty_open(&pty_));
  char target[64] = {0};
  ASSERT_GT(readlink(map_.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(pty_.m_pts_name_a, target);
  int slave = open(map_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // The new slave may get the same number as the old one, so matching names prove little. A byte
  // arriving at the current master shows that the link leads to the live terminal.
  ASSERT_TRUE(write_all(slave, "y"));
  EXPECT_EQ("y", read_n(pty_.m_ptm_fd, 1));
  close(slave);
}

TEST_F(PubPty, BadRecordsAreRefusedAndLeaveNothingBehind) {
  EXPECT_EQ(ERR_INVALID_PARAM, pub_pty_open(nullptr));
  EXPECT_EQ(ERR_FAIL, pub_pty_close(nullptr));
  EXPECT_EQ(ERR_INVALID_PARAM, pub_pty_delete_mapping(nullptr));
  EXPECT_EQ(ERR_FAIL, pub_pty_close(&pty_));  // never opened: descriptor 0 is not ours

  // Names that do not fit the record are refused, not cut.
  std::string long_name(PUB_PTS_MAPPING_NAME_SIZE, 'a');
  // This name has as many characters as the field has bytes, one too many once the terminator is
  // counted.
  EXPECT_EQ(ERR_INVALID_PARAM, pub_pty_set_mapping_name(&pty_, long_name.c_str()));
  EXPECT_EQ(map_, pty_.m_pts_mapping_name_a);

  pub_pty_st bad{};
  EXPECT_EQ(ERR_INVALID_PARAM, pub_pty_open(&bad));  // empty mapping name
  // The record began with 0, so -1 shows that the refused open marked it closed.
  EXPECT_EQ(-1, bad.m_ptm_fd);
  memset(bad.m_pts_mapping_name_a, 'b', sizeof bad.m_pts_mapping_name_a);  // unterminated
  EXPECT_EQ(ERR_INVALID_PARAM, pub_pty_open(&bad));
  EXPECT_EQ(-1, bad.m_ptm_fd);

  pub_pty_st nodir{};
  // The subdirectory does not exist, so the master opens but making the link fails. This drives
  // the cleanup path, which must close the master and clear the slave name already stored.
  ASSERT_EQ(ERR_NONE, pub_pty_set_mapping_name(&nodir, dir_.file("no/ttyX").c_str()));
  EXPECT_EQ(ERR_SYSCALL_FAILED, pub_pty_open(&nodir));
  EXPECT_EQ(-1, nodir.m_ptm_fd);
  EXPECT_EQ('\0', nodir.m_pts_name_a[0]);

  // Removing an absent link counts as success, which the cleanup after a failed open relies on.
  EXPECT_EQ(ERR_NONE, pub_pty_delete_mapping(&pty_));  // nothing there yet
}

}  // namespace
