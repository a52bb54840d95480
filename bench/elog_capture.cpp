// Capture by kt-elog against a plain reader, in the same board and run:
//   - kt-elog captures hls and pfm (protocol-frame output on) while both ports stream as fast
//     as they take: stored MB/s and kt-elog's CPU per stored MB, with the pfm bytes it dropped;
//   - a plain reader (20 KiB read() then write() to a file on the same file system) of the
//     same streams on two more ports: MB/s and its CPU per MB;
//   - kt-elog's CPU over SECONDS with its channels open and nothing streaming.
// Runs inside a board started with bench/elog_capture.rc, e.g.
//   ./board testrun --build build/default --rc bench/elog_capture.rc --
//       build/default/bench/bench_elog_capture [MB_PER_PORT [SECONDS]]   (default 100, 60)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 20480;

// A modem log port: a raw pseudo-terminal linked at dev; what the far side writes is drained.
struct Port {
  // The port keeps its own slave descriptor open, so the raw settings last and the master sees no
  // hang-up while no other process has the terminal open.
  int master = -1, slave = -1;
  std::atomic<bool> stop{false};
  std::thread drain;
  // Written by the drain thread and read by main, hence atomic; a nonzero count shows that
  // something has written to the port.
  std::atomic<size_t> drained{0};
  explicit Port(const std::string& dev) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    const char* name = ptsname(master);
    slave = open(name, O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    // symlink() fails on an existing name, and the destructor leaves the link in place, so an old
    // one goes first.
    unlink(dev.c_str());
    if (symlink(name, dev.c_str()) != 0) perror("symlink");
  }
  void start_drain() {
    drain = std::thread([this] {
      char b[4096];
      while (!stop) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(master, b, sizeof(b));
        if (n > 0) drained += static_cast<size_t>(n);
      }
    });
  }
  // The drain thread is joined before the descriptors close, so it can't poll a closed one. Its
  // 200 ms poll timeout bounds how long it takes to notice stop.
  ~Port() {
    stop = true;
    if (drain.joinable()) drain.join();
    close(master);
    close(slave);
  }
  // Repeats the pattern until total bytes are written, blocking while the terminal is full, so the
  // reader sets the pace. The offset comes from done, so a short write resumes at the very next
  // byte; the last frame may be cut.
  void feed(const std::vector<uint8_t>& pattern, size_t total) {
    for (size_t done = 0; done < total;) {
      size_t off = done % pattern.size();
      size_t n = std::min(pattern.size() - off, total - done);
      ssize_t w = write(master, pattern.data() + off, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
};

// Whole 4026-byte frames until 1 MiB is reached: 261 frames, 1050786 bytes. Ending on a frame
// boundary lets feed() wrap around without breaking a frame. Both lengths are big-endian: 4024 is
// stored as 0F B8, 4018 as 0F B2.
std::vector<uint8_t> hls_pattern() {
  std::vector<uint8_t> s;
  while (s.size() < (1u << 20)) {
    std::vector<uint8_t> f(26 + 4000, 0x42);
    f[0] = 0xF3;
    f[1] = 0x64;
    f[2] = static_cast<uint8_t>((f.size() - 2) >> 8);
    f[3] = static_cast<uint8_t>(f.size() - 2);
    f[5] = 2;
    f[8] = static_cast<uint8_t>((f.size() - 8) >> 8);
    f[9] = static_cast<uint8_t>(f.size() - 8);
    // Clears bytes 14 to 25, so it must come before the message id is put into bytes 20 and 21.
    memset(&f[14], 0, 12);
    f[20] = 0x13;
    f[21] = 0x88;  // message id 5000
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

// Whole 4009-byte frames, 262 of them, so this pattern wraps on a frame boundary as well. Every
// tenth frame has 17 in byte 6, and those alternate between the two modules: i = 0 gives 01 B5
// (437), i = 10 gives 5, i = 20 gives 437 again.
std::vector<uint8_t> pfm_pattern() {
  std::vector<uint8_t> s;
  for (int i = 0; s.size() < (1u << 20); ++i) {
    std::vector<uint8_t> f(9 + 4000, 0x77);
    f[0] = 0xB9;
    f[1] = 1;
    memset(&f[2], 0, 4);
    f[6] = i % 10 == 0 ? 17 : 3;
    f[7] = 4000 >> 8;
    f[8] = 4000 & 0xFF;
    if (f[6] == 17) {
      memset(&f[9], 0, 10);
      f[9 + 6] = i % 20 == 0 ? 1 : 0;
      f[9 + 7] = i % 20 == 0 ? 0xB5 : 5;  // module 437 or 5, kind 0
    }
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

// Returns 0 when nothing matches and the last match when several do. The kernel cuts comm to 15
// characters, so a longer name would not be found.
int pid_of(const std::string& comm) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (dirent* e = readdir(proc)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/comm");
    std::string name;
    if (std::getline(in, name) && name == comm) found = pid;
  }
  closedir(proc);
  return found;
}

double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name in parentheses may itself hold spaces or parentheses, so the split starts
  // after the last ')'. Skipping two characters makes the first field read number 3.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    // Fields 14 and 15 are user and system time of the whole process, in clock ticks.
    if (i == 14 || i == 15) ticks += atoll(field.c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sums the files directly in dir; a missing folder counts as 0. Each "_head.bin" file counts 256
// bytes less than its size, and log_up_data.dat is left out.
size_t folder_bytes(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    struct stat st;
    std::string name = e->d_name;
    if (name[0] == '.' || name == "log_up_data.dat") continue;
    if (stat((dir + "/" + name).c_str(), &st) == 0) n += static_cast<size_t>(st.st_size);
    if (name.find("_head.bin") != std::string::npos) n -= 256;
  }
  closedir(d);
  return n;
}

// Covers the calling thread since its start, so a reader thread calls it once, just before it
// ends, and needs no earlier value to subtract.
double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 100;
  const int idle_s = argc > 2 ? atoi(argv[2]) : 60;
  const size_t total = mb << 20;
  mkdir("/data/bench", 0755);
  mkdir("/data/bench-log", 0755);
  {
    // The enclosing block closes both files, so their contents are written out before kt-elog
    // starts and reads them.
    std::ofstream("/data/bench/filter.flt") << "FLTHEAD1BENCH-FILTER";
    std::ofstream cfg("/data/bench/kt-elog.cfg");
    // The two kt.channel names must equal the links that ph and pp create, and the log path and
    // name must match the folders measured later.
    cfg << "elog.open.pf = 0\nelog.open.pfm = 1\nelog.open.hls = 1\nelog.open.l1 = 0\nelog.open.l2 = 0\n"
        << "elog.filter.hls = /data/bench/filter.flt\nelog.filter.pfm = /data/bench/filter.flt\n"
        << "elog.log.path = /data/bench-log\nelog.log.name = elog\nelog.circle.size = 300\n"
        << "elog.circle.files = 3\nelog.output.pf.bin = 1\n"
        << "kt.channel.tt.name = /dev/bench-hls\nkt.channel.trace.name = /dev/bench-pfm\n";
  }
  const std::vector<uint8_t> hls = hls_pattern(), pfm = pfm_pattern();

  // kt-elog.
  Port ph("/dev/bench-hls"), pp("/dev/bench-pfm");
  ph.start_drain();
  pp.start_drain();
  // Started only once both ports are linked and drained, so what kt-elog writes on opening them is
  // read and counted.
  if (system("setprop ctl.start kt-elog") != 0) return 1;
  int pid = 0;
  // Waits up to 400 x 50 ms = 20 s for the process to exist and for its first bytes on the pfm
  // port; the hls port is not checked.
  for (int i = 0; i < 400 && (pid == 0 || pp.drained == 0); ++i) {
    pid = pid_of("kt-elog");
    usleep(50000);
  }
  if (pid == 0 || pp.drained == 0) {
    fprintf(stderr, "bench_elog_capture: kt-elog did not start its channels\n");
    return 1;
  }
  sleep(1);
  // Files from an earlier run or from the start-up are subtracted, leaving only what this feed
  // adds.
  const size_t before = folder_bytes("/data/bench-log/elog/HLS") + folder_bytes("/data/bench-log/elog/PFM");
  double cpu0 = cpu_seconds(pid);
  Clock::time_point t0 = Clock::now();
  std::thread fh([&] { ph.feed(hls, total); }), fp([&] { pp.feed(pfm, total); });
  fh.join();
  fp.join();
  // Wait until the stored amount stops growing.
  size_t stored = 0, last = 1;
  Clock::time_point done = Clock::now();
  // Starting with last = 1 lets the loop run at least once. done moves only when the amount has
  // grown, so the final quiet 300 ms stays out of the time: for readings of 150, 200 and 200 MB it
  // keeps the moment of the second.
  while (stored != last) {
    last = stored;
    usleep(300000);
    stored = folder_bytes("/data/bench-log/elog/HLS") + folder_bytes("/data/bench-log/elog/PFM") -
             before;
    if (stored != last) done = Clock::now();
  }
  double secs = std::chrono::duration<double>(done - t0).count();
  // Taken after storing has settled, so it includes the work done after the feeders finished.
  double cpu = cpu_seconds(pid) - cpu0;
  double stored_mb = static_cast<double>(stored) / 1048576.0;
  // The dropped count is the bytes fed to both ports together minus those stored, held at 0
  // because an unsigned difference would wrap.
  printf("kt-elog:       %7.1f MB stored of %zu MB in %6.2f s: %7.1f MB/s, CPU %6.2f ms per MB, %zu bytes dropped\n",
         stored_mb, 2 * mb, secs, stored_mb / secs, 1000 * cpu / stored_mb,
         2 * total > stored ? 2 * total - stored : 0);

  // The plain reader of the same streams.
  {
    Port qh("/dev/bench-plain-hls"), qp("/dev/bench-plain-pfm");
    double reader_cpu[2] = {0, 0};
    // Stops on the byte count because the master stays open: no end of file arrives, and a read
    // beyond total would block.
    auto reader = [&](Port* port, const char* file, double* cpu_out) {
      int slave = open(ptsname(port->master), O_RDWR | O_NOCTTY);
      int out = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::vector<uint8_t> b(kBlock);
      size_t got = 0;
      while (got < total) {
        ssize_t n = read(slave, b.data(), b.size());
        if (n <= 0) break;
        if (write(out, b.data(), static_cast<size_t>(n)) != n) break;
        got += static_cast<size_t>(n);
      }
      *cpu_out = thread_cpu_seconds();
      close(out);
      close(slave);
    };
    Clock::time_point q0 = Clock::now();
    std::thread rh(reader, &qh, "/data/bench-log/plain-hls.bin", &reader_cpu[0]);
    std::thread rp(reader, &qp, "/data/bench-log/plain-pfm.bin", &reader_cpu[1]);
    std::thread gh([&] { qh.feed(hls, total); }), gp([&] { qp.feed(pfm, total); });
    gh.join();
    gp.join();
    rh.join();
    rp.join();
    double qs = since(q0);
    // The volume is the amount fed, 200 MB for 100 MB per port, not a size read back from the
    // files.
    double qmb = 2.0 * static_cast<double>(mb);
    printf("plain reader:  %7.1f MB stored of %zu MB in %6.2f s: %7.1f MB/s, CPU %6.2f ms per MB\n", qmb, 2 * mb,
           qs, qmb / qs, 1000 * (reader_cpu[0] + reader_cpu[1]) / qmb);
  }

  // Idle with the channels open.
  double i0 = cpu_seconds(pid);
  // ph and pp are still alive here, so the channels stay open and drained; the drain threads' CPU
  // belongs to this process and is not in the figure. 0.06 s over 60 s prints as 0.100%.
  sleep(static_cast<unsigned>(idle_s));
  double idle = cpu_seconds(pid) - i0;
  printf("kt-elog idle:  %6.3f s CPU over %d s with its channels open (%5.3f%% of one core)\n", idle, idle_s,
         100.0 * idle / idle_s);
  // kt-elog was started through setprop and is not a child of this process, so there is nothing to
  // wait for.
  kill(pid, SIGTERM);
  return 0;
}
