// A stand-in test item for the board test (not part of the product): it takes the display
// item's id, waits for one key and passes on KEY_POWER, fails on any other key. The
// product's items are left out, so the stand-in is the only item.
#include "factory_main.h"
#include "ftm_log.h"
#include "registry.h"

namespace {

struct StandIn {
  ftm_item* self;
};

int standin_entry(ftm_param* param, void* priv) {
  auto* s = static_cast<StandIn*>(priv);
  FTM_LOG("[TEST] stand-in start %s\n", param->name);
  int key = ui_wait_key();
  int result = key == kKeyPower ? FTM_TEST_PASS : FTM_TEST_FAIL;
  ftm_set_result(s->self, result);
  FTM_LOG("[TEST] stand-in result %d\n", result);
  return 0;
}

int standin_init() {
  ftm_item* item = ftm_alloc(10, sizeof(StandIn));
  if (item == nullptr) return -12;
  auto* s = reinterpret_cast<StandIn*>(item + 1);
  s->self = item;
  return ftm_register(item, standin_entry, s);
}

const bool registered = (ftm_add_item_init(standin_init), true);

}  // namespace
