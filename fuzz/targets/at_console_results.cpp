// at-console's final result watch on arbitrary answer bytes, whole and in two pieces.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "final_result.h"

#define CHECK(c) \
  do {           \
    if (!(c)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  at_console::FinalResultWatch whole;
  const bool done = whole.feed(text.data(), text.size());
  CHECK(done == whole.done());
  // Once done it stays done, whatever follows, until reset.
  CHECK(!done || whole.feed(text.data(), text.size()));
  whole.reset();
  CHECK(!whole.done());
  CHECK(whole.feed("\r\nOK\r\n", 6));

  // Split at the position the first byte gives: a verbose result found whole is found in
  // pieces too.
  const size_t cut = data[0] % (text.size() + 1);
  at_console::FinalResultWatch pieces;
  bool done_in_pieces = pieces.feed(text.data(), cut);
  if (!done_in_pieces) done_in_pieces = pieces.feed(text.data() + cut, text.size() - cut);
  if (done && text.find("\r\nOK\r\n") != std::string::npos) CHECK(done_in_pieces);
  return 0;
}
