// Event-log collector configuration lines: every field stays terminated and within its
// limits whatever the file says.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "elog/elog_cfg.h"

// Puts the shared configuration back to its defaults, feeds the input to the line parser one line
// at a time, then checks the limits and terminators of the global result.
extern "C" const char g_dump_log_tag[] = "kt-elog";

namespace {
template <size_t N>
void check_text(const char (&f)[N]) {
  if (memchr(f, 0, N) == nullptr) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The configuration is global, so without this step settings from an earlier input would still
  // be there.
  elog_cfg_defaults();
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < text.size()) {
    size_t eol = text.find('\n', start);
    std::string line = text.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    if (line.size() > 254) line.resize(254);
    std::string buf = line + '\0';
    elog_cfg_apply_line(&buf[0]);
    // A last line without a line feed is applied before leaving: "a\nb" gives two lines, "a\n"
    // just one.
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  const elog_cfg_st& c = g_elog_cfg;
  if (c.m_circle_size > 800 || c.m_circle_files > ELOG_MAX_ROTATION || c.log_folder_size > ELOG_MAX_ROTATION) abort();
  check_text(c.filter_pf);
  check_text(c.filter_hls);
  check_text(c.m_log_name_format_a);
  check_text(c.m_log_name_suffix_a);
  check_text(c.device_at);
  check_text(c.intent_stop);
  check_text(c.channel_pl1);
  return 0;
}
