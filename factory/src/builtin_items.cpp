// The built-in test items, registered with the registry in the order ftm_init runs their
// inits.
#include "hmi_items.h"
#include "registry.h"
#include "sim_fm_items.h"

namespace {

const bool registered = [] {
  // Display, keys, touch screen, vibrator (and the items that follow them).
  ftm_add_item_init(keys_item_init);
  ftm_add_item_init(display_item_init);
  ftm_add_item_init(touch_item_init);
  ftm_add_item_init(fm_item_init);
  ftm_add_item_init(sim_item_init);
  ftm_add_item_init(vibrator_item_init);
  return true;
}();

}  // namespace
