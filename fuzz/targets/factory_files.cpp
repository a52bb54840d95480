// The factory application's readers of outside files: the first byte picks the
// configuration text or a report file; the rest is its content. The configured list stays
// within its bound and names only known items; a report gives a pass flag of 0 or 1 and
// results only for registered items.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "files.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

int entry(ftm_param*, void*) { return 0; }

bool known(int id) {
  for (const item_t* it = full_item_list(); it->name != nullptr; ++it)
    if (it->id == id) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static bool ready = false;
  static std::string dir;
  if (!ready) {
    char tmpl[] = "/tmp/factory-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    factory_paths().mmi_report = dir + "/mmi_report.dat";
    factory_paths().pcba_report = dir + "/pcba_report.dat";
    factory_paths().station_file = dir + "/none/fxt_result.txt";
    for (int id : {57, 41, 10, 27, 74}) {
      ftm_item* item = ftm_alloc(id, 0);
      ftm_register(item, entry, item);
    }
    ready = true;
  }
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    ftm_clear_props();
    int n = read_factory_ini_text(text);
    check(n >= 0 && n <= kMaxListEntries);
    const item_t* list = configured_item_list();
    for (int i = 0; i < n; ++i) check(list[i].name != nullptr && known(list[i].id));
    check(list[n].name == nullptr);
    return 0;
  }
  for (int mode : {FTM_MODE_MMI, FTM_MODE_PCBA}) {
    const std::string& path = mode == FTM_MODE_MMI ? factory_paths().mmi_report : factory_paths().pcba_report;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    set_test_mode(mode);
    mmi_pcba_test_result(mode);
    int flag = mode == FTM_MODE_MMI ? mmi_pass_flag() : pcba_pass_flag();
    check(flag == 0 || flag == 1);
    read_report();
    for (int id : {57, 41, 10, 27, 74}) {
      int r = ftm_get_result(ftm_find_item(id));
      check(r == FTM_TEST_UNKNOWN || r == FTM_TEST_PASS || r == FTM_TEST_FAIL);
    }
  }
  set_test_mode(FTM_MODE_NONE);
  return 0;
}
