// Unbuffered file services: every call is a system call on a plain descriptor, so two handles
// on one file always see each other's writes.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os_internal.h"
#include "tav/tav_os.h"

// Offers stdio-like file calls on a small heap handle, plus whole-file copies for install, backup
// and recovery. Opening translates the mode string into open flags, and reads and writes loop
// until the request is done, the file ends or an error occurs. The copies share one routine that
// fills a temporary file and renames it, so a reader of the target finds either the old content or
// the new, not a mixture.
struct tp_file_st {
  int fd;
  // Set when a read returns 0 bytes and cleared by a successful seek.
  bool eof;
};

namespace tav {
namespace {

// The process umask can still remove bits from this.
constexpr mode_t kFileMode = 0660;

// Order after the first letter does not matter: "rb+" and "r+b" both give O_RDWR. Letters other
// than b and e, such as x, make the open fail.
bool parse_mode(const char* mode, int* flags) {
  if (mode == nullptr || mode[0] == '\0') return false;
  bool plus = strchr(mode, '+') != nullptr;
  for (const char* c = mode + 1; *c != '\0'; c++) {
    if (*c != '+' && *c != 'b' && *c != 'e') return false;
  }
  switch (mode[0]) {
    case 'r': *flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return false;
  }
  *flags |= O_CLOEXEC;
  return true;
}

// Copies src to dst through a temporary file that is renamed over dst when complete.
int32_t copy_file_atomic(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  // Placed beside dst because rename cannot cross file systems.
  std::string tmp = dst + ".tmp";
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (out < 0) {
    close(in);
    return -1;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    ssize_t off = 0;
    // A write may accept fewer bytes than asked, so the rest is sent from the new offset.
    while (off < n) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  close(in);
  // The data must reach the disk before the rename, or a power loss could leave dst naming an
  // incomplete file.
  if (ok && fsync(out) != 0) ok = false;
  // Some file systems report a delayed write error only at close.
  if (close(out) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), dst.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  // The rename itself is durable only once the folder is synced.
  const size_t slash = dst.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and a plain "b" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dst.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on a failure returns -1 although dst already has the new content.
  if (dfd < 0) return -1;
  const bool synced = fsync(dfd) == 0;
  close(dfd);
  return synced ? 0 : -1;
}

}  // namespace

int32_t install_file(const char* src, const char* dst) { return copy_file_atomic(src, dst); }

}  // namespace tav

using namespace tav;

extern "C" {

int32_t tp_fexist(const char* path) {
  struct stat st;
  return (path != nullptr && stat(path, &st) == 0) ? 0 : -1;
}

tp_file_st* tp_fopen(const char* path, const char* mode) {
  int flags = 0;
  if (path == nullptr || !parse_mode(mode, &flags)) return nullptr;
  int fd = open(path, flags, kFileMode);
  if (fd < 0) return nullptr;
  auto* f = new (std::nothrow) tp_file_st{fd, false};
  if (f == nullptr) close(fd);
  return f;
}

// Returns whole items only. With size 4, count 3 and 10 bytes left it reads all 10, sets eof and
// returns 2.
uint32_t tp_fread(void* buffer, uint32_t size, uint32_t count, tp_file_st* file) {
  if (file == nullptr || buffer == nullptr || size == 0 || count == 0) return 0;
  // The product of two 32-bit values may not fit in 32 bits.
  const uint64_t total = static_cast<uint64_t>(size) * count;
  uint64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < total) {
    ssize_t n = read(file->fd, p + done, static_cast<size_t>(total - done));
    if (n < 0 && errno == EINTR) continue;
    // A short read alone does not mean the end, so the flag waits for a read of 0 bytes.
    if (n == 0) file->eof = true;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  // A partial item stays read: the position moved past it, as with stdio.
  return static_cast<uint32_t>(done / size);
}

uint32_t tp_fwrite(const void* buffer, uint32_t size, uint32_t count, tp_file_st* file) {
  if (file == nullptr || buffer == nullptr || size == 0 || count == 0) return 0;
  const uint64_t total = static_cast<uint64_t>(size) * count;
  uint64_t done = 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (done < total) {
    ssize_t n = write(file->fd, p + done, static_cast<size_t>(total - done));
    if (n < 0 && errno == EINTR) continue;
    // After an error the items written so far are still counted, so callers must compare the
    // result with count.
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<uint32_t>(done / size);
}

int32_t tp_fseek(tp_file_st* file, int32_t offset, int32_t whence) {
  if (file == nullptr) return -1;
  if (lseek(file->fd, offset, whence) < 0) return -1;
  file->eof = false;
  return 0;
}

// Sizes above INT32_MAX are reported as INT32_MAX, which keeps them apart from the -1 for failure.
int32_t tp_flength(tp_file_st* file) {
  struct stat st;
  if (file == nullptr || fstat(file->fd, &st) != 0) return -1;
  return st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
}

int32_t tp_fcreate(const char* path) {
  if (path == nullptr) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int32_t tp_fdelete(const char* path) {
  return (path != nullptr && unlink(path) == 0) ? 0 : -1;
}

int32_t tp_feof(tp_file_st* file) { return (file != nullptr && file->eof) ? 1 : 0; }

// With no buffer in the process to empty, this asks the kernel to put the file's data on disk.
int32_t tp_fflush(tp_file_st* file) {
  if (file == nullptr) return -1;
  return fdatasync(file->fd) == 0 ? 0 : -1;
}

// The handle is freed even when close reports an error, so it must not be used or closed again.
int32_t tp_fclose(tp_file_st* file) {
  if (file == nullptr) return -1;
  int rc = close(file->fd);
  delete file;
  return rc == 0 ? 0 : -1;
}

// Shifts .bak1 to .bak2, then copies the file to .bak1. A first backup has nothing to shift, and a
// failed shift stops before .bak1 is overwritten.
int32_t tp_os_fxt_file_backup(const char* path) {
  if (path == nullptr || tp_fexist(path) != 0) return -1;
  const std::string p = path;
  // The older copy moves to .bak2 first, so one good copy exists at every moment.
  if (tp_fexist((p + ".bak1").c_str()) == 0 &&
      copy_file_atomic(p + ".bak1", p + ".bak2") != 0) {
    return -1;
  }
  return copy_file_atomic(p, p + ".bak1");
}

int32_t tp_os_fxt_file_recover(const char* path) {
  if (path == nullptr) return -1;
  const std::string p = path;
  // The newest copy is tried first. A backup is passed over when copying it fails, for example
  // because it is missing; its content is not checked.
  for (const char* suffix : {".bak1", ".bak2"}) {
    if (copy_file_atomic(p + suffix, p) == 0) {
      tp_os_str_printf(0, TP_OS_LOG_INFO, "[OS][FLOW]: %s recovered from %s%s\n", path, path,
                       suffix);
      return 0;
    }
  }
  tp_os_str_printf(0, TP_OS_LOG_ERROR, "[OS][FLOW]: %s: no backup to recover from\n", path);
  return -1;
}

}  // extern "C"
