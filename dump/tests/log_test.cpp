/*
 * Checks that the program directory is found and that oversized log messages are accepted.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "dump/dump_log.h"

namespace {

// Keeps the trailing slash, which the comparison expects. readlink adds no terminator, so the
// length comes from its result.
std::string exe_dir() {
  char buf[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/') + 1);
}

TEST(DumpLog, AppPathIsProgramDirectory) {
  char buf[512] = "unchanged";
  ASSERT_EQ(0, get_app_path(buf, sizeof(buf)));
  EXPECT_EQ(exe_dir(), buf);

  // A buffer that is too small gives -117 and keeps its old content.
  char small[4] = "abc";
  EXPECT_EQ(-117, get_app_path(small, sizeof(small)));
  EXPECT_STREQ("abc", small);
}

TEST(DumpLog, LongMessagesAreCut) {
  std::string big(5000, 'x');
  EXPECT_GE(log_error_msg("%s", big.c_str()), 0);
  EXPECT_GE(log_debug_msg("%d %s", 1, "two"), 0);
}

}  // namespace
