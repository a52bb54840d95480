// Device-test and identity handlers of the production-test service.
#pragma once

#include <stdint.h>

#include "fxt/fxt_msg.h"

// Driver requests of the video device: select a camera, update its control, select the input.
#define FXT_CAMERA_REQ_SELECT 0xC0045662ul
#define FXT_CAMERA_REQ_UPDATE 0xC0045663ul
#define FXT_VIDIOC_S_INPUT 0xC0045627ul

// The video device as the camera handlers use it; unit tests put a simulated driver in.
struct fxt_camera_ops_st {
  int (*open_dev)(const char* path);
  int (*ioctl_dev)(int fd, unsigned long request, int* arg);  // -1 with errno on failure
  void (*close_dev)(int fd);
};
// Null restores the real device.
void fxt_device_set_camera_ops(fxt_camera_ops_st* ops);
// Forgets the remembered brightness, the Wi-Fi running flag and its channel.
void fxt_device_reset_state();

#define FXT_DEVICE_HANDLER(name) \
  int32_t name(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp)
FXT_DEVICE_HANDLER(fxt_device_battery_voltage);
FXT_DEVICE_HANDLER(fxt_device_lcd_color);
FXT_DEVICE_HANDLER(fxt_device_audio_loop);
FXT_DEVICE_HANDLER(fxt_device_audio);
FXT_DEVICE_HANDLER(fxt_device_vibrator);
FXT_DEVICE_HANDLER(fxt_device_button_backlight);
FXT_DEVICE_HANDLER(fxt_modem_handle_temperature);
FXT_DEVICE_HANDLER(fxt_device_lcd_brightness);
FXT_DEVICE_HANDLER(fxt_device_tf_card);
FXT_DEVICE_HANDLER(fxt_device_camera);
FXT_DEVICE_HANDLER(fxt_device_camera_control);
FXT_DEVICE_HANDLER(fxt_device_bt);
FXT_DEVICE_HANDLER(fxt_device_bt_address);
FXT_DEVICE_HANDLER(fxt_gps_control);
FXT_DEVICE_HANDLER(fxt_gps_test);
FXT_DEVICE_HANDLER(fxt_gps_read_result);
FXT_DEVICE_HANDLER(fxt_device_wifi_address);
FXT_DEVICE_HANDLER(fxt_device_wifi_rtx_test);
FXT_DEVICE_HANDLER(fxt_handle_adb_serial_no);
FXT_DEVICE_HANDLER(fxt_handle_board_pcba_ctrl);
FXT_DEVICE_HANDLER(fxt_handle_dfxt1_cmd);
FXT_DEVICE_HANDLER(fxt_device_battery_voltage_check);
FXT_DEVICE_HANDLER(fxt_item_read_test_result);
FXT_DEVICE_HANDLER(fxt_item_write_test_result);
FXT_DEVICE_HANDLER(handle_fxt_req_version);
#undef FXT_DEVICE_HANDLER
