// The command table of the hzr tool and the matcher that picks a row for a received message.
#pragma once

#include <stddef.h>

namespace hzr {

using Handler = int (*)(const char* arg);

struct Row {
  const char* group;
  const char* option;
  const char* arg_help;
  const char* description;
  Handler handler;
};

constexpr size_t kRowCount = 14;
extern const Row kRows[kRowCount];
extern const char kVersion[];

// Longest message the tool sends and the reader takes (without the terminating zero).
constexpr size_t kMessageMax = 100;
// Longest argument text taken from a message (without the terminating zero).
constexpr size_t kArgMax = 19;

// The first row whose group and option both occur in msg; its argument (the text after the
// option, at most kArgMax bytes, always terminated) goes to arg. -1 when no row matches.
int match_row(const char* msg, char (&arg)[kArgMax + 1]);

// The help text, as printed for "usage".
void print_help();

}  // namespace hzr
