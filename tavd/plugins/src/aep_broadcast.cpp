// Broadcast intents through the platform's "am" tool.
#include "aep_broadcast.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <tav/tav_os.h>

#include "aep_common.h"

// Turns an Intent into an argument list and runs the tool on it in a child process.
// broadcast_intent copies the tool path under g_path_mutex, spawns outside the lock and gives the
// pid to a detached thread. The result covers the start alone, because the tool's exit status is
// dropped.
extern char** environ;

namespace aep {
namespace {

const char kAmPath[] = "/system/bin/am";

std::mutex g_path_mutex;
std::string g_am_path = kAmPath;
std::function<void(const Intent&)> g_hook;

// Collects the child so it leaves no zombie; the broadcasting thread does not wait.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries it; another error ends the loop.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::vector<std::string> intent_argv(const Intent& intent) {
  // Action X with integer extra status=1 and string extra lac=1A2B gives: broadcast -a X --ei
  // status 1 --es lac 1A2B.
  std::vector<std::string> argv = {"broadcast", "-a", intent.action};
  for (const auto& extra : intent.int_extras) {
    argv.push_back("--ei");
    argv.push_back(extra.first);
    argv.push_back(std::to_string(extra.second));  // digits only
  }
  for (const auto& extra : intent.string_extras) {
    argv.push_back("--es");
    argv.push_back(extra.first);
    argv.push_back(extra.second);  // modem text: one argument, unchanged
  }
  return argv;
}

int32_t broadcast_intent(const Intent& intent) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(g_path_mutex);
    if (g_hook) {
      // Runs with g_path_mutex held, so a hook must not broadcast or call the setters below.
      g_hook(intent);
      return 0;
    }
    path = g_am_path;
  }
  std::vector<std::string> args = intent_argv(intent);
  args.insert(args.begin(), "am");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
  // returns.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // The child gets /dev/null as its standard descriptors and none of the daemon's others.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the log uses rc and not errno.
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    tp_os_str_printf(kLogModuleCore, TP_OS_LOG_ERROR,
                     "[ATIEXT][FLOW]: broadcast %s: cannot start %s: %s\n",
                     intent.action.c_str(), path.c_str(), strerror(rc));
    return -1;
  }
  tp_os_str_printf(kLogModuleCore, TP_OS_LOG_FLOW, "[ATIEXT][FLOW]: broadcast %s: %s started, pid %d\n",
                   intent.action.c_str(), path.c_str(), static_cast<int>(pid));
  reap_later(pid);
  return 0;
}

void set_broadcast_hook_for_test(std::function<void(const Intent&)> hook) {
  std::lock_guard<std::mutex> guard(g_path_mutex);
  g_hook = std::move(hook);
}

void set_am_path_for_test(const char* path) {
  std::lock_guard<std::mutex> guard(g_path_mutex);
  g_am_path = path != nullptr ? path : kAmPath;
}

}  // namespace aep
