// hw-sim: the board's simulated hardware. One FUSE file system (mounted at a private place)
// holds the driver nodes whose reads answer earlier writes or whose every write is
// journalled; its folders are bound over /proc/driver and the codec's /sys folders. Started
// first by init; SIGTERM undoes the mounts and ends it.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include <android/log.h>

#include "board/board_rt.h"
#include "board/devctl.h"
#include "hw_display.h"
#include "hw_shots.h"
#include "hw_nodes.h"
#include "hw_rtc.h"
#include "hw_wifi.h"

#define LOG_TAG "hw-sim"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

const char kMountPoint[] = "/dev/.hw-sim";

hwsim::Nodes* g_nodes = nullptr;

// Text of a read, taken once per open so reads at later offsets see the same text.
std::mutex g_open_mu;
std::map<uint64_t, std::string> g_reads;
uint64_t g_next_fh = 1;

bool is_dir(const std::string& path) {
  if (path == "/") return true;
  if (path == std::string("/") + hwsim::kFileNodesDir) return true;
  for (const auto& b : hwsim::kBindings)
    if (path == std::string("/") + b.dir) return true;
  return false;
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  memset(st, 0, sizeof *st);
  if (is_dir(path)) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (hwsim::Nodes::find(path) < 0) return -ENOENT;
  st->st_mode = S_IFREG | 0666;
  st->st_nlink = 1;
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  std::string p = path;
  if (!is_dir(p)) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  if (p == "/") {
    for (const auto& b : hwsim::kBindings) fill(buf, b.dir, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, hwsim::kFileNodesDir, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  }
  for (const auto& n : hwsim::kNodes)
    if (p == std::string("/") + n.dir) fill(buf, n.name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int op_open(const char* path, struct fuse_file_info* fi) {
  if (hwsim::Nodes::find(path) < 0) return -ENOENT;
  // Driver nodes have no size: every read goes to us.
  fi->direct_io = 1;
  fi->nonseekable = 0;
  std::lock_guard<std::mutex> lock(g_open_mu);
  fi->fh = g_next_fh++;
  return 0;
}

int op_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  int node = hwsim::Nodes::find(path);
  if (node < 0) return -ENOENT;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_open_mu);
    auto it = g_reads.find(fi->fh);
    if (it == g_reads.end()) it = g_reads.emplace(fi->fh, g_nodes->read(node)).first;
    text = it->second;
  }
  if (off < 0 || static_cast<size_t>(off) >= text.size()) return 0;
  size_t n = std::min(size, text.size() - static_cast<size_t>(off));
  memcpy(buf, text.data() + off, n);
  return static_cast<int>(n);
}

int op_write(const char* path, const char* buf, size_t size, off_t, struct fuse_file_info*) {
  int node = hwsim::Nodes::find(path);
  if (node < 0) return -ENOENT;
  if (g_nodes->refuses_writes(node)) return -EIO;
  g_nodes->write(node, std::string(buf, size));
  return static_cast<int>(size);
}

int op_truncate(const char* path, off_t, struct fuse_file_info*) {
  int node = hwsim::Nodes::find(path);
  if (node < 0) return -ENOENT;
  g_nodes->truncate(node);
  return 0;
}

int op_release(const char*, struct fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_open_mu);
  g_reads.erase(fi->fh);
  return 0;
}

void* serve(void* arg) {
  fuse_loop(static_cast<struct fuse*>(arg));
  return nullptr;
}

// Binds each folder of the tree over its place in the board; made when missing (/sys is a
// board folder; /proc/driver is the kernel's).
bool bind_all() {
  bool ok = true;
  for (const auto& b : hwsim::kBindings) {
    std::string target = b.target;
    for (size_t i = 1; i <= target.size(); ++i)
      if (i == target.size() || target[i] == '/') mkdir(target.substr(0, i).c_str(), 0755);
    std::string source = std::string(kMountPoint) + "/" + b.dir;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      LOGE("cannot bind %s over %s: %s", source.c_str(), target.c_str(), strerror(errno));
      ok = false;
    }
  }
  // File-bound nodes: the file is made (with its folders) when missing, then bound over.
  for (const auto& f : hwsim::kFileBindings) {
    std::string target = f.target;
    for (size_t i = 1; i < target.size(); ++i)
      if (target[i] == '/') mkdir(target.substr(0, i).c_str(), 0755);
    int fd = open(f.target, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) close(fd);
    const hwsim::NodeInfo& n = hwsim::kNodes[static_cast<size_t>(f.node)];
    std::string source = std::string(kMountPoint) + "/" + n.dir + "/" + n.name;
    if (mount(source.c_str(), f.target, nullptr, MS_BIND, nullptr) != 0) {
      LOGE("cannot bind %s over %s: %s", source.c_str(), f.target, strerror(errno));
      ok = false;
    }
  }
  return ok;
}

void unbind_all() {
  for (const auto& b : hwsim::kBindings) umount2(b.target, MNT_DETACH);
  for (const auto& f : hwsim::kFileBindings) umount2(f.target, MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv) {
  board::keep_std_fds_open();
  if (!board::block_signals({SIGTERM, SIGINT, SIGHUP})) return 1;
  hwsim::Nodes nodes{hwsim::Paths{}};
  g_nodes = &nodes;
  // The display and input devices first: they do not depend on the FUSE tree.
  hwsim::DisplayOptions display_opts;
  if (!hwsim::parse_display_options(argc, argv, &display_opts)) return 2;
  hwsim::Display display;
  if (!display.setup(nodes, display_opts)) LOGE("display or input devices incomplete");
  unlink(hwsim::kShotsDirFile);
  hwsim::FlipShots shots;
  shots.start();
  // The real-time clock.
  hwsim::Rtc rtc(nodes);
  if (!rtc.start()) LOGE("real-time clock incomplete");
  // The headset's accessory detector: a node whose start request the platform call answers.
  int accdet = open(board::kAccdetPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (accdet < 0) LOGE("cannot make %s: %s", board::kAccdetPath, strerror(errno));
  else close(accdet);

  struct fuse_operations ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.truncate = op_truncate;
  ops.release = op_release;

  const char* fuse_argv[] = {argc > 0 ? argv[0] : "hw-sim", "-o", "fsname=hw-sim,subtype=hw-sim"};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fuse_argv));
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (fuse == nullptr) {
    LOGE("cannot create the file system");
    return 1;
  }
  mkdir(kMountPoint, 0755);
  if (fuse_mount(fuse, kMountPoint) != 0) {
    LOGE("cannot mount %s (is /dev/fuse there?)", kMountPoint);
    fuse_destroy(fuse);
    return 1;
  }
  pthread_t server;
  if (board::create_thread(&server, serve, fuse) != 0) {
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return 1;
  }
  // The camera: a plain file that holds the capture buffers (sized by the capture requests).
  {
    int vfd = open("/dev/video0", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (vfd >= 0) close(vfd);
    else LOGE("cannot make /dev/video0: %s", strerror(errno));
  }
  // The Wi-Fi chip: wlan0 once its driver is loaded.
  hwsim::WifiDriver wifi;
  if (!wifi.start()) LOGE("Wi-Fi driver watch not started");
  if (bind_all()) LOGI("hw-sim ready");

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  while (sigwaitinfo(&set, nullptr) < 0 && errno == EINTR) {
  }
  LOGI("hw-sim stopping");
  shots.stop();
  rtc.stop();
  wifi.stop();
  unbind_all();
  fuse_exit(fuse);
  fuse_unmount(fuse);
  // A server still held by an open node is left to end with the process.
  if (board::join_bounded(server, 5000)) fuse_destroy(fuse);
  return 0;
}
