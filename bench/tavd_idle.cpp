// CPU time of tavd at idle, as a share of one core, next to modem-sim's in the same run:
//   - 60 AT pseudo-terminals configured, no client;
//   - the same with 20 clients attached and idle (each opened its terminal, had one "AT"
//     answered, and sends nothing more).
// A router board is idle almost all of its life: a daemon that wakes while nothing happens
// costs power and heat for every terminal it serves.
//
// Runs inside a board started with bench/tavd_idle.rc (tavd reads a configuration with 60
// AT pseudo-terminals that this program writes and then restarts tavd), e.g.
//   ./board testrun --build build/default --rc bench/tavd_idle.rc --
//       build/default/bench/bench_tavd_idle [SECONDS]      (one command line; default 20)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "at_board.h"

namespace {

using at_board::Clock;
using at_board::configure_ttys;
using at_board::open_raw;
using at_board::read_expect;
using at_board::tty_name;
using at_board::write_all;
constexpr int kTerminals = 60;
constexpr int kClients = 20;

// Pid of the process whose command name is comm, or 0.
int pid_of(const std::string& comm) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int found = 0;
  while (dirent* e = readdir(proc)) {
    const int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/comm");
    std::string name;
    if (std::getline(in, name) && name == comm) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// User plus system CPU time of a process in clock ticks, or -1.
long long cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name (field 2) may hold blanks: count the fields after its closing bracket.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = atoll(field.c_str());
    if (i == 15) stime = atoll(field.c_str());
  }
  return utime + stime;
}

struct Share {
  double tavd = -1;
  double modem_sim = -1;
};

// Shares of one core used by tavd and modem-sim over the next seconds.
Share measure(int tavd, int modem_sim, int seconds) {
  const long long t0 = cpu_ticks(tavd);
  const long long m0 = cpu_ticks(modem_sim);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long t1 = cpu_ticks(tavd);
  const long long m1 = cpu_ticks(modem_sim);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  Share s;
  if (t0 >= 0 && t1 >= 0) s.tavd = 100.0 * static_cast<double>(t1 - t0) / hz / wall;
  if (m0 >= 0 && m1 >= 0) s.modem_sim = 100.0 * static_cast<double>(m1 - m0) / hz / wall;
  return s;
}

// An attached client that has had one "AT" answered.
int attach(const std::string& path) {
  const int fd = open_raw(path, 30);
  if (fd < 0) return -1;
  if (!write_all(fd, "AT\r") || !read_expect(fd, "\r\nOK\r\n")) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives tavd a configuration with 60 pseudo-terminals and restarts it. -> tavd's pid once
// the last terminal answers (start-up is over), or 0.
int prepare_board() {
  if (!configure_ttys(kTerminals)) return 0;
  const int fd = attach(tty_name(kTerminals - 1));
  if (fd < 0) return 0;
  close(fd);
  return pid_of("tavd");
}

void print_line(const char* what, const Share& s) {
  printf("%-52s tavd %6.2f%%   modem-sim %6.2f%%   (of one core; limit for tavd 1%%)\n", what,
         s.tavd, s.modem_sim);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 20;
  if (seconds <= 0) {
    fprintf(stderr, "usage: bench_tavd_idle [SECONDS]\n");
    return 2;
  }
  const int tavd = prepare_board();
  const int modem_sim = pid_of("modem-sim");
  if (tavd == 0 || modem_sim == 0) {
    fprintf(stderr, "bench_tavd_idle: no board with tavd and modem-sim (run it with "
                    "./board testrun --rc bench/tavd_idle.rc)\n");
    return 1;
  }
  printf("tavd (pid %d) with %d AT pseudo-terminals, modem-sim (pid %d), %d s each:\n", tavd,
         kTerminals, modem_sim, seconds);
  // The departure of the start-up probe settles first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  print_line("idle, no client attached", measure(tavd, modem_sim, seconds));

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = attach(tty_name(i));
    if (fd < 0) {
      fprintf(stderr, "bench_tavd_idle: %s gives no answer\n", tty_name(i).c_str());
      return 1;
    }
    clients.push_back(fd);
  }
  char what[64];
  snprintf(what, sizeof(what), "idle, %d clients attached and silent", kClients);
  print_line(what, measure(tavd, modem_sim, seconds));
  for (int fd : clients) close(fd);
  if (pid_of("tavd") != tavd) {
    fprintf(stderr, "bench_tavd_idle: tavd restarted during the run\n");
    return 1;
  }
  return 0;
}
