// The built-in test items, registered with the registry in the order ftm_init runs their
// inits.
#include "camera_items.h"
#include "hmi_items.h"
#include "registry.h"
#include "sensor_items.h"
#include "sim_fm_items.h"
#include "wifi_bt_items.h"

namespace {

const bool registered = [] {
  // Sensors, cameras, keys, display, Bluetooth, touch screen, FM, SIM, vibrator, Wi-Fi.
  ftm_add_item_init(sensors_module_init);
  ftm_add_item_init(alsps_item_init);
  ftm_add_item_init(gsensor_item_init);
  ftm_add_item_init(gsensor_cal_item_init);
  ftm_add_item_init(main_camera_item_init);
  ftm_add_item_init(sub_camera_item_init);
  ftm_add_item_init(keys_item_init);
  ftm_add_item_init(display_item_init);
  ftm_add_item_init(bt_item_init);
  ftm_add_item_init(touch_item_init);
  ftm_add_item_init(fm_item_init);
  ftm_add_item_init(sim_item_init);
  ftm_add_item_init(vibrator_item_init);
  ftm_add_item_init(wifi_item_init);
  return true;
}();

}  // namespace
