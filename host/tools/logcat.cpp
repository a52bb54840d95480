// logcat [-d] [-c] [-v threadtime] [-f FILE [-r KB] [-n COUNT]] [TAG:P ...]
// Prints the board's log (always in the threadtime format): /dev/log/main.1, the part rotated
// out last, then /dev/log/main, which it follows unless -d; -f writes to FILE and rotates it to
// FILE.1 .. FILE.COUNT once it passes KB kilobytes.
#include <android_host/log_format.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

struct Options {
  bool dump = false;
  bool clear = false;
  std::string file;
  long rotate_kb = 0;
  int count = 4;
  std::map<std::string, int> filters;  // tag -> lowest priority shown; "*" for the rest
};

int prio_level(char c) {
  static const char order[] = "VDIWEFS";
  const char* p = strchr(order, c);
  return c != '\0' && p ? static_cast<int>(p - order) : -1;
}

class Output {
 public:
  explicit Output(const Options& o) : opt_(o) {}

  bool open_out() {
    if (opt_.file.empty()) {
      fd_ = STDOUT_FILENO;
      return true;
    }
    fd_ = open(opt_.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      fprintf(stderr, "logcat: %s: %s\n", opt_.file.c_str(), strerror(errno));
      return false;
    }
    struct stat st;
    size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
    return true;
  }

  bool line(const std::string& l) {
    if (!shown(l)) return true;
    const char* p = l.data();
    size_t left = l.size();
    while (left > 0) {
      ssize_t n = write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    size_ += static_cast<off_t>(l.size());
    if (!opt_.file.empty() && opt_.rotate_kb > 0 && size_ >= opt_.rotate_kb * 1024) return rotate();
    return true;
  }

 private:
  // Header: "MM-DD HH:MM:SS.mmm  PID  TID P TAG: text".
  bool shown(const std::string& l) const {
    if (opt_.filters.empty()) return true;
    size_t pos = 0;
    for (int field = 0; field < 4 && pos < l.size(); ++field) {
      pos = l.find_first_not_of(' ', l.find(' ', pos));
      if (pos == std::string::npos) return true;
    }
    if (pos + 2 > l.size()) return true;
    int prio = prio_level(l[pos]);
    size_t colon = l.find(": ", pos + 2);
    std::string tag = colon == std::string::npos ? "" : l.substr(pos + 2, colon - pos - 2);
    auto it = opt_.filters.find(tag);
    if (it == opt_.filters.end()) it = opt_.filters.find("*");
    if (it == opt_.filters.end()) return true;
    return prio >= it->second && it->second < prio_level('S');
  }

  bool rotate() {
    close(fd_);
    for (int i = opt_.count; i >= 1; --i) {
      std::string from = i == 1 ? opt_.file : opt_.file + "." + std::to_string(i - 1);
      std::string to = opt_.file + "." + std::to_string(i);
      rename(from.c_str(), to.c_str());
    }
    if (opt_.count <= 0) unlink(opt_.file.c_str());
    size_ = 0;
    return open_out();
  }

  const Options& opt_;
  int fd_ = -1;
  off_t size_ = 0;
};

// Reads fd to its end, handing every whole line to out; a line still being written stays in
// *pending.
bool pump(int fd, std::string* pending, off_t* offset, Output& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    *offset += n;
    pending->append(buf, static_cast<size_t>(n));
    size_t start = 0, nl;
    while ((nl = pending->find('\n', start)) != std::string::npos) {
      if (!out.line(pending->substr(start, nl - start + 1))) return false;
      start = nl + 1;
    }
    pending->erase(0, start);
  }
}

// Opens the log. The board makes the file at its start; it is missing only for the moment of
// a rotation (renamed away, the new one not yet made): wait for the new one. Without the log
// folder there is no log (ENOENT).
int open_log(int flags) {
  int fd = open(BOARD_LOG_MAIN, flags | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch >= 0 && inotify_add_watch(watch, BOARD_LOG_DIR, IN_CREATE | IN_MOVED_TO) < 0) {
    int err = errno;
    close(watch);
    errno = err;
    return -1;
  }
  while ((fd = open(BOARD_LOG_MAIN, flags | O_CLOEXEC)) < 0 && errno == ENOENT) {
    char events[4096];
    if (watch < 0 || (read(watch, events, sizeof events) < 0 && errno != EINTR)) {
      if (watch >= 0) close(watch);
      watch = -1;
      poll(nullptr, 0, 10);  // no inotify: look again shortly
    }
  }
  int err = errno;
  if (watch >= 0) close(watch);
  errno = err;
  return fd;
}

int usage() {
  fprintf(stderr, "usage: logcat [-d] [-c] [-v threadtime] [-f FILE [-r KB] [-n COUNT]] [TAG:PRIO ...]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int c;
  while ((c = getopt(argc, argv, "dcv:f:r:n:b:s")) != -1) {
    switch (c) {
      case 'd': opt.dump = true; break;
      case 'c': opt.clear = true; break;
      case 'v': break;  // every line is kept in the threadtime format
      case 'f': opt.file = optarg; break;
      case 'r': opt.rotate_kb = strtol(optarg, nullptr, 10); if (opt.rotate_kb <= 0) return usage(); break;
      case 'n': opt.count = atoi(optarg); if (opt.count < 0) return usage(); break;
      case 'b': break;  // one log holds every buffer
      case 's': opt.filters["*"] = prio_level('S'); break;
      default: return usage();
    }
  }
  for (int i = optind; i < argc; ++i) {
    std::string spec = argv[i];
    size_t colon = spec.rfind(':');
    if (colon == std::string::npos || colon + 2 != spec.size() || prio_level(spec[colon + 1]) < 0)
      return usage();
    opt.filters[spec.substr(0, colon)] = prio_level(spec[colon + 1]);
  }
  if (!opt.file.empty() && opt.rotate_kb == 0 && opt.count != 4) opt.rotate_kb = 16;

  if (opt.clear) {
    int fd = open_log(O_WRONLY | O_TRUNC);
    if (fd < 0) {
      fprintf(stderr, "logcat: " BOARD_LOG_MAIN ": %s\n", strerror(errno));
      return 1;
    }
    close(fd);
    unlink(BOARD_LOG_OLD);
    return 0;
  }

  int in = open_log(O_RDONLY);
  if (in < 0) {
    fprintf(stderr, "logcat: " BOARD_LOG_MAIN ": %s\n", strerror(errno));
    return 1;
  }
  Output out(opt);
  if (!out.open_out()) return 1;

  // The part rotated out comes first; opened after the current file, so a rotation in between
  // shows as the same file twice and is read once.
  std::string pending;
  struct stat cur, old;
  int in_old = open(BOARD_LOG_OLD, O_RDONLY | O_CLOEXEC);
  if (in_old >= 0) {
    if (fstat(in, &cur) == 0 && fstat(in_old, &old) == 0 &&
        !(cur.st_ino == old.st_ino && cur.st_dev == old.st_dev)) {
      off_t ignored = 0;
      if (!pump(in_old, &pending, &ignored, out)) return 1;
    }
    close(in_old);
  }
  // Following waits on the log folder: a write, a clear or a rotation wakes it, nothing else.
  int watch = -1;
  if (!opt.dump) {
    watch = inotify_init1(IN_CLOEXEC);
    if (watch >= 0 &&
        inotify_add_watch(watch, BOARD_LOG_DIR, IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
      close(watch);
      watch = -1;
    }
  }
  off_t offset = 0;
  for (;;) {
    if (!pump(in, &pending, &offset, out)) return 1;
    if (opt.dump) break;
    // At the end: wait for more; a cleared log starts over, a rotated one goes on in the new
    // file once the rest of the old one is read.
    if (watch >= 0) {
      char events[4096];
      if (read(watch, events, sizeof events) < 0 && errno != EINTR) {
        close(watch);
        watch = -1;
      }
    } else {
      poll(nullptr, 0, 100);  // no inotify: look again shortly
    }
    struct stat st, path;
    if (fstat(in, &st) == 0 && st.st_size < offset) {
      lseek(in, 0, SEEK_SET);
      offset = 0;
      pending.clear();
    } else if (stat(BOARD_LOG_MAIN, &path) == 0 && fstat(in, &st) == 0 &&
               !(path.st_ino == st.st_ino && path.st_dev == st.st_dev)) {
      if (!pump(in, &pending, &offset, out)) return 1;
      int next = open(BOARD_LOG_MAIN, O_RDONLY | O_CLOEXEC);
      if (next >= 0) {
        close(in);
        in = next;
        offset = 0;
      }
    }
  }
  if (!pending.empty()) out.line(pending + "\n");
  return 0;
}
