// The built-in test items, handed to the registry in the one order ftm_init runs their inits.
#include "audio_items.h"
#include "camera_items.h"
#include "hmi_items.h"
#include "power_items.h"
#include "registry.h"
#include "rtc_item.h"
#include "sensor_items.h"
#include "sim_fm_items.h"
#include "version_item.h"
#include "wifi_bt_items.h"

namespace {

const bool registered = [] {
  for (ftm_init_fn init : {version_init, battery_init, sensors_module_init, alsps_item_init, gsensor_item_init,
                           gsensor_cal_item_init, main_camera_item_init, sub_camera_item_init, audio_init,
                           keys_item_init, display_item_init, bt_item_init, rtc_init, touch_item_init, fm_item_init,
                           sim_item_init, vibrator_item_init, wifi_item_init, sdcard_init})
    ftm_add_item_init(init);
  return true;
}();

}  // namespace
