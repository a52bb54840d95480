// Small process and file helpers of the dump collectors: commands without a shell,
// folder removal, the shared "already run" check and the end-signal set.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include <string>
#include <vector>

namespace dump {

// Runs argv[0] (searched in PATH) with argv, no shell; waits and returns its exit status,
// -1 when it could not run.
int run_argv(const std::vector<std::string>& argv);
// Starts argv without waiting (the child is reaped by an intermediate process), in a session
// of its own so that it outlives the caller and the caller's process group.
int spawn_argv(const std::vector<std::string>& argv);
// Removes a file or a folder with everything in it; 0 or -1.
int remove_tree(const std::string& path);
bool is_dir(const std::string& path);
bool exists(const std::string& path);
// Removes a collector's pid file, logging the outcome.
void remove_pid_file(const char* path);
// Ending signals of the collectors taken by sigwaitinfo: SIGINT, SIGTERM, SIGQUIT.
void end_signal_set(sigset_t* set);
// After the first ending signal: SIGINT, SIGTERM, SIGSEGV, SIGBUS and SIGQUIT are ignored.
void ignore_end_signals();
// Waits up to 100 x 10 ms for a worker to clear its id, then joins it, or stops it with the
// worker stop when it is still running; id becomes 0.
void wait_thread_end(std::atomic<pthread_t>& id, pthread_t handle);

}  // namespace dump
