/*
 * Opens a pseudo-terminal master and publishes its slave under a symbolic link, so that clients
 * find the terminal at a path the caller chose. All state sits in the caller's record: the master
 * descriptor, the slave name and the link name. The link name must be set before pub_pty_open,
 * which opens the master, makes the link, switches off terminal processing, unlocks the slave and
 * applies non-blocking mode if asked. When a step fails, the master is closed and removal of the
 * link is tried.
 */
#include "support/pub_pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "pub_log.h"
#include "support/pub_util.h"

namespace {

constexpr uid_t kPtyOwner = 1000;
constexpr gid_t kPtyGroup = 1001;
constexpr mode_t kPtyMode = 0660;
// One byte less than the field, so a copy of this length into the zeroed field still ends in a
// zero byte.
constexpr size_t kMaxSlaveName = PUB_PTS_NAME_SIZE - 1;

// The mapping name read within the record's bound; false when it is empty or unterminated.
bool mapping_name(const pub_pty_st* pty, char (&out)[PUB_PTS_MAPPING_NAME_SIZE]) {
  // strnlen returns the full array size when it finds no zero byte, so that value means
  // unterminated. The longest name accepted is one less, which leaves room for the terminator in
  // out.
  size_t n = strnlen(pty->m_pts_mapping_name_a, sizeof pty->m_pts_mapping_name_a);
  if (n == 0 || n == sizeof pty->m_pts_mapping_name_a) return false;
  memcpy(out, pty->m_pts_mapping_name_a, n);
  out[n] = '\0';
  return true;
}

int32_t create_pts_mapping(pub_pty_st* pty) {
  PUB_ENTRY();
  char map[PUB_PTS_MAPPING_NAME_SIZE];
  if (pty->m_ptm_fd < 0 || !mapping_name(pty, map)) return PUB_FAIL(ERR_INVALID_PARAM);

  char slave[128];
  int rc = ptsname_r(pty->m_ptm_fd, slave, sizeof slave);
  PUB_LOGD("create_pts_mapping ptsname_r(%d) ret_val[%d]", pty->m_ptm_fd, rc);
  if (rc != 0) return PUB_SYSCALL_FAIL("ptsname_r", ERR_SYSCALL_FAILED);
  size_t n = strlen(slave);
  if (n > kMaxSlaveName) {
    PUB_WARN("[PTY]%d > %d", static_cast<int>(n), static_cast<int>(kMaxSlaveName));
    n = kMaxSlaveName;
  }
  memset(pty->m_pts_name_a, 0, sizeof pty->m_pts_name_a);
  memcpy(pty->m_pts_name_a, slave, n);

  // The result is only logged, because on a first open there is nothing to remove. If an entry
  // does survive, symlink below fails with EEXIST and reports it.
  rc = unlink(map);
  PUB_LOGD("create_pts_mapping unlink(%s) ret_val[%d]", map, rc);

  rc = symlink(pty->m_pts_name_a, map);
  PUB_LOGD("create_pts_mapping symlink(%s, %s) ret_val[%d]", pty->m_pts_name_a, map, rc);
  if (rc != 0) {
    PUB_LOGE("[PTY]map %s -> %s failed", map, pty->m_pts_name_a);
    return PUB_SYSCALL_FAIL("symlink", ERR_SYSCALL_FAILED);
  }

  // Both follow the link: they apply to the slave node that clients open.
  rc = chmod(map, kPtyMode);
  PUB_LOGD("create_pts_mapping chmod(%s, %o) ret_val[%d]", map, static_cast<unsigned>(kPtyMode), rc);
  if (rc != 0) return PUB_SYSCALL_FAIL("chmod", ERR_SYSCALL_FAILED);

  rc = chown(map, kPtyOwner, kPtyGroup);
  PUB_LOGD("create_pts_mapping chown(%s, %d, %d) ret_val[%d]", map, static_cast<int>(kPtyOwner),
           static_cast<int>(kPtyGroup), rc);
  if (rc != 0) {
    // Without the privilege (EPERM), or where these ids do not exist in the user namespace
    // (EINVAL, as in a sandbox), the node keeps its owner; its mode still admits the group.
    if (errno != EPERM && errno != EINVAL) return PUB_SYSCALL_FAIL("chown", ERR_SYSCALL_FAILED);
    PUB_WARN("create_pts_mapping chown(%s) not possible here, errno = %d", map, errno);
  }
  return ERR_NONE;
}

int32_t set_ptm_attr(int fd) {
  PUB_ENTRY();
  termios tio{};
  int rc = tcgetattr(fd, &tio);
  PUB_LOGD("set_ptm_attr tcgetattr(%d) ret_val[%d]", fd, rc);
  if (rc != 0) return PUB_SYSCALL_FAIL("tcgetattr", ERR_SYSCALL_FAILED);
  // On Linux these settings, made through the master, govern the slave side. With no input flags,
  // CR and LF from the master reach the client unchanged.
  tio.c_iflag = 0;
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | OLCUC | OCRNL | ONOCR | ONLRET);
  // Without ISIG a 0x03 byte is data and raises no signal, without ICANON bytes arrive before a
  // line is complete, and without ECHO the master does not read back what it wrote.
  tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE);
  rc = tcsetattr(fd, TCSANOW, &tio);
  PUB_LOGD("set_ptm_attr tcsetattr(%d) ret_val[%d]", fd, rc);
  if (rc != 0) return PUB_SYSCALL_FAIL("tcsetattr", ERR_SYSCALL_FAILED);
  rc = grantpt(fd);
  PUB_LOGD("set_ptm_attr grantpt(%d) ret_val[%d]", fd, rc);
  if (rc != 0) return PUB_SYSCALL_FAIL("grantpt", ERR_SYSCALL_FAILED);
  // The link already exists by now, but a client can open the slave only after this call.
  rc = unlockpt(fd);
  PUB_LOGD("set_ptm_attr unlockpt(%d) ret_val[%d]", fd, rc);
  if (rc != 0) return PUB_SYSCALL_FAIL("unlockpt", ERR_SYSCALL_FAILED);
  return ERR_NONE;
}

// Closes the master without touching the mapping (used when the mapping was never made).
void close_master(pub_pty_st* pty) {
  // The descriptor becomes -1 in either case, so a repeated call closes nothing.
  if (pty->m_ptm_fd > 0) close(pty->m_ptm_fd);
  pty->m_ptm_fd = -1;
  memset(pty->m_pts_name_a, 0, sizeof pty->m_pts_name_a);
}

}  // namespace

extern "C" int32_t pub_pty_set_mapping_name(pub_pty_st* pty, const char* name) {
  PUB_ENTRY();
  if (pty == nullptr || name == nullptr) return PUB_FAIL(ERR_INVALID_PARAM);
  size_t n = strlen(name);
  // A name of exactly the field size is refused too, since its terminator would not fit. The check
  // precedes the memset, so a refused name leaves the old one in place. Change the name only while
  // the record is closed, because closing removes the link by the name held at that time.
  if (n >= sizeof pty->m_pts_mapping_name_a) return PUB_FAIL(ERR_INVALID_PARAM);
  memset(pty->m_pts_mapping_name_a, 0, sizeof pty->m_pts_mapping_name_a);
  memcpy(pty->m_pts_mapping_name_a, name, n);
  return ERR_NONE;
}

extern "C" int32_t pub_pty_open(pub_pty_st* pty) {
  PUB_ENTRY();
  if (pty == nullptr) return PUB_FAIL(ERR_INVALID_PARAM);
  // An open record is closed first; its master is not leaked when the mapping removal fails.
  if (pty->m_ptm_fd > 0 && pub_pty_close(pty) != ERR_NONE) close_master(pty);
  char map[PUB_PTS_MAPPING_NAME_SIZE];
  if (!mapping_name(pty, map)) {
    pty->m_ptm_fd = -1;
    return PUB_FAIL(ERR_INVALID_PARAM);
  }

  // O_CLOEXEC keeps the master out of programs started later; an inherited copy would hold the
  // terminal open after pub_pty_close.
  int fd = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  PUB_LOGD("pub_pty_open open(/dev/ptmx) ret_val[%d]", fd);
  if (fd < 0) {
    pty->m_ptm_fd = -1;
    return PUB_SYSCALL_FAIL("open", ERR_SYSCALL_FAILED);
  }
  pty->m_ptm_fd = fd;

  int32_t rc = create_pts_mapping(pty);
  if (rc != ERR_NONE) {
    // The link may or may not exist here, depending on the step that failed. Deleting a missing
    // link counts as success, so one path serves both cases, and the master is closed whatever the
    // result.
    pub_pty_delete_mapping(pty);
    close_master(pty);
    return PUB_FAIL(rc);
  }
  rc = set_ptm_attr(fd);
  if (rc != ERR_NONE) {
    // pub_pty_close returns early, with the master still open, when it cannot remove the link;
    // close_master covers that case. The caller gets the code of the first failure.
    if (pub_pty_close(pty) != ERR_NONE) close_master(pty);
    return PUB_FAIL(rc);
  }
  if (pty->is_nonblock_mode != 0) {
    rc = pub_util_set_fd_mode(fd, pty->is_nonblock_mode);
    if (rc != ERR_NONE) {
      if (pub_pty_close(pty) != ERR_NONE) close_master(pty);
      return PUB_FAIL(rc);
    }
  }
  struct stat st;
  PUB_LOGI("pub_pty_open mapping %s %s", map, lstat(map, &st) == 0 ? "exists" : "is missing");
  PUB_LOGI("pub_pty_open fd[%d] pts[%s] mapping[%s]", fd, pty->m_pts_name_a, map);
  return ERR_NONE;
}

extern "C" int32_t pub_pty_close(pub_pty_st* pty) {
  PUB_ENTRY();
  // 0 is the descriptor of a record never opened, not a master of ours.
  if (pty == nullptr || pty->m_ptm_fd <= 0) return PUB_FAIL(ERR_FAIL);
  // The link goes first, so the name never leads to a slave whose number has been given to another
  // terminal. If removal fails, the record stays open and unchanged, and the call can be repeated.
  int32_t rc = pub_pty_delete_mapping(pty);
  if (rc != ERR_NONE) return PUB_FAIL(rc);
  memset(pty->m_pts_name_a, 0, sizeof pty->m_pts_name_a);
  int r = close(pty->m_ptm_fd);
  PUB_LOGD("pub_pty_close close(%d) ret_val[%d]", pty->m_ptm_fd, r);
  pty->m_ptm_fd = -1;
  return ERR_NONE;
}

extern "C" int32_t pub_pty_delete_mapping(pub_pty_st* pty) {
  PUB_ENTRY();
  char map[PUB_PTS_MAPPING_NAME_SIZE];
  if (pty == nullptr || !mapping_name(pty, map)) return PUB_FAIL(ERR_INVALID_PARAM);
  struct stat st;
  // lstat looks at the link itself, so a link whose slave is gone is still found and removed.
  if (lstat(map, &st) != 0) {
    PUB_WARN("pub_pty_delete_mapping %s does not exist", map);
    return ERR_NONE;
  }
  int rc = unlink(map);
  PUB_LOGD("pub_pty_delete_mapping unlink(%s) ret_val[%d]", map, rc);
  if (rc != 0) return PUB_SYSCALL_FAIL("unlink", ERR_SYSCALL_FAILED);
  return ERR_NONE;
}
