/*
 * Helpers for tests inside a board: they read properties, run programs, find processes, read and
 * write files and send a USB state event. They keep no state between calls. Missing things come
 * back empty instead of as an error, so an unset property and an absent file both read as "".
 * wait_prop hands wait_for a check built on prop, and pids_of reads command lines through
 * read_file.
 */
#include "board_test.h"

#include <cutils/properties.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace board_test {

bool send_usb_uevent(const std::string& state) {
  int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (s < 0) return false;
  // The message is a row of zero-terminated strings, the first one "action@path" and the others
  // KEY=value.
  std::string msg = "change@/devices/virtual/android_usb/android0";
  msg += '\0';
  msg += "ACTION=change";
  msg += '\0';
  msg += "USB_STATE=" + state;
  msg += '\0';
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;
  const bool ok = sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to)) == static_cast<ssize_t>(msg.size());
  close(s);
  return ok;
}

bool sleep_ms_then(int ms) {
  // With no descriptors poll only sleeps; the constant true lets the call stand inside a
  // condition.
  poll(nullptr, 0, ms);
  return true;
}

std::string prop(const std::string& name) {
  char value[PROPERTY_VALUE_MAX];
  property_get(name.c_str(), value, "");
  return value;
}

bool wait_prop(const std::string& name, const std::string& value, int deadline_ms) {
  return wait_for([&] { return prop(name) == value; }, deadline_ms);
}

int run(const std::vector<std::string>& argv, std::string* out) {
  int pfd[2];
  // The child's own pipe ends close at exec, while descriptor 1 made by dup2 stays open.
  if (pipe2(pfd, O_CLOEXEC) < 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(pfd[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent holds a write end, the read loop would never see the end of the output.
  close(pfd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(pfd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pfd[0]);
  int status = 0;
  // Waiting comes after reading, as a child with a full pipe would block and never end.
  waitpid(pid, &status, 0);
  if (out) *out = text;
  // A program killed by SIGKILL (9) gives 137; one that could not be started gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<pid_t> pids_of(const std::vector<std::string>& prefix) {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string cmd = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
    std::vector<std::string> words;
    std::stringstream ss(cmd);
    std::string w;
    while (std::getline(ss, w, '\0')) words.push_back(w);
    if (words.size() < prefix.size()) continue;
    bool match = true;
    // Whole arguments are compared from the first on; further ones are ignored.
    for (size_t i = 0; i < prefix.size() && match; ++i) match = words[i] == prefix[i];
    if (match) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace board_test
