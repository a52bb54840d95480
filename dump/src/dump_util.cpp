/*
 * Starts external commands, tests and removes paths, and helps a collector to end its threads and
 * handle its signals. Commands run through fork and execvp from an argument list: run_argv waits
 * for the command itself, spawn_argv only for an intermediate process that forks again.
 * remove_tree asks exists first, so a path that is already gone counts as removed. The two signal
 * helpers belong to different stages: one gives the set to block and wait on, the other ignores
 * these signals during the cleanup.
 */
#include "dump_util.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dump/dump_log.h"
#include "support/pub_util.h"

namespace dump {

namespace {

void exec_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The blocked-signal mask survives exec; without this reset a command would start with the
  // caller's ending signals blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(args[0], args.data());
  // run_argv therefore returns 127 when the command cannot be executed. _exit skips the exit
  // handlers and buffered output copied from the parent.
  _exit(127);
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

int run_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) exec_child(argv);
  return wait_child(pid);
}

int spawn_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The command leaves the caller's process group before it starts: init ends a service's
    // group when the service exits, and a background command must outlive the caller.
    setsid();
    pid_t inner = fork();
    if (inner == 0) exec_child(argv);
    // The status tells only whether the second fork worked, not how the command fares.
    _exit(inner < 0 ? 1 : 0);
  }
  return wait_child(pid);
}

int remove_tree(const std::string& path) {
  if (!exists(path)) return 0;
  // FTW_DEPTH visits the contents before their folder, which remove needs empty; FTW_PHYS keeps
  // links from being followed.
  return nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat makes a dangling link count as existing.
  return lstat(path.c_str(), &st) == 0;
}

void end_signal_set(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGQUIT);
}

void ignore_end_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGBUS, SIGQUIT}) signal(sig, SIG_IGN);
}

void wait_thread_end(std::atomic<pthread_t>& id, pthread_t handle) {
  for (int i = 0; i < 100 && id.load() != 0; ++i) usleep(10000);
  pthread_t t = handle;
  if (id.load() != 0) {
    pub_util_kill_thread(&t);
  } else {
    pthread_join(t, nullptr);
  }
  id = 0;
}

void remove_pid_file(const char* path) {
  if (remove(path) != 0) {
    log_error_msg("remove file(%s) error:%d-%s \n", path, errno, strerror(errno));
  }
  log_debug_msg("pid_file_delete success\n");
}

}  // namespace dump
