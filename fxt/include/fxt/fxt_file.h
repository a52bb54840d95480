// Result and identity files under /fxt, and the Wi-Fi driver configuration.
#pragma once

#include <stdint.h>

#include "support/pub_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FXT_DIR "/fxt"
#define FXT_STATION_FILE "/fxt/fxt_result.txt"
#define FXT_PRODUCT_FILE "/fxt/product.txt"
#define FXT_STATION_ITEMS 20
#define FXT_PRODUCT_ITEMS 36
#define FXT_SN_FILE "/fxt/sn.txt"
#define FXT_SN2_FILE "/fxt/sn-2.txt"
#define FXT_IMEI_FILE "/fxt/imei.txt"
#define FXT_IMEI2_FILE "/fxt/imei-2.txt"
#define FXT_HANDSHAKE_FILE "/fxt/power_usb_fxt.txt"
#define FXT_BT_DIR "/fxt/BT"
#define FXT_WIFI_DIR "/fxt/WIFI"
#define FXT_BT_ADDR_FILE "/fxt/BT/BT_Address.txt"
#define FXT_BT_ADDR_FILE_ALT "/mnt/opl/nvm/BT_Address.txt"
#define FXT_WIFI_ADDR_FILE "/fxt/WIFI/WIFI_nvram.txt"
#define FXT_VBATT_FILE "/fxt/vbatt"
#define FXT_WIFI_TEMPLATE "/system/etc/wifi/nvram.txt"
#define FXT_WIFI_TEMPLATE_ALT "/system/etc/wifi/bcmdhd.cal"
#define FXT_WIFI_DRIVER_FILE "/data/misc/wifi/nvram.txt"
#define FXT_RADIO_GID 1001

// One item of a result file: '1' for result 1, '2' for 2, '0' for anything else at byte 2*item.
// 0, -1 (cannot open), -2 (write failed).
int32_t fxt_result_update_item(const char* path, uint32_t item, int32_t result);
// count lines "0\n" (count below 37). 0 or -1.
int32_t initTestFile(const char* path, uint32_t count);
// Writes one item of a result file of `count` lines: -3 for an index out of range (logged
// "item index error: %d\n"), -1 when the file's directory is not readable and writable, -2
// when a missing file cannot be created, -3 when the update fails. A file too short for the
// item is first padded with "0\n" lines.
int32_t fxt_result_write_item(const char* path, uint32_t count, uint32_t item, int32_t result);
// The digit of one item (a non-digit reads 0), or -3 (index), -1 (directory, open, read),
// -2 (a missing file cannot be created).
int32_t fxt_result_read_item(const char* path, uint32_t count, uint32_t item);

int32_t fxt_station_write_result(uint32_t station, int32_t result);
// Writing uses item = station - 1; reading uses item = station.
int32_t fxt_product_write_item(uint32_t station, int32_t result);
int32_t fxt_product_read_item(uint32_t station);
// The same on a product file at another path.
int32_t fxt_product_write_item_at(const char* path, uint32_t station, int32_t result);
int32_t fxt_product_read_item_at(const char* path, uint32_t station);

// Identity file: create-and-truncate, text, close, then twice wait 50 ms and sync.
// 0, -101 (null or empty text), -118 (open or write failed).
int32_t fxt_write_pcba_sn(const char* text, const char* path);
// The identities the PC sent to the modem, kept until the modem confirms them, and the channel
// number last set by the PC (1 selects the "-2" files).
extern char g_fxt_captured_imei[21];
extern char g_fxt_captured_sn[21];
extern int32_t g_fxt_channel_number;
// kind 1 saves the captured IMEI, kind 2 the captured serial number into the file of the
// channel; an empty capture does nothing. 0, -100 (write failed), -101 (other kinds).
int32_t handle_fxt_imei_and_sn_save_file(uint32_t kind);

// First line of a file (up to 98 characters) into buf[100]. 0 or -118.
int32_t fxt_read_data_from_file(char* buf, const char* path);
// First line of /fxt/sn-2.txt, first 29 characters, into buf[30]. 0 or -118.
int32_t fxt_read_pcba_sn(char* buf);

// Hand-shake permission flag: the decimal value of the first character of the file (a non-digit
// reads 0); 1 when the file is missing, empty or unreadable.
int32_t fxt_read_handshake_flag(const char* path);
// operation 0 or 1 writes the flag, 2 reads it into *flag. 0, -100 (write), -101 (operation).
int32_t handle_fxt_dfxt1_operation(uint32_t operation, uint32_t* flag);

// Wi-Fi address file: first line less its last character, at most size - 1 characters.
int32_t fxt_read_wifi_address(char* buf, uint32_t size);
int32_t fxt_write_wifi_address(const char* text);

// Regenerates the driver configuration `out` from the template (`alt` when `tmpl` is missing)
// with the address line from `addr_file`: the whole template is copied through a temporary
// file renamed into place, so a failure keeps the previous file. 0 or -100.
int32_t fxt_regen_wifi_nvram(const char* addr_file, const char* tmpl, const char* alt,
                             const char* out);
int32_t fxt_write_wifi_to_nvram_file(void);

// "/fxt/BT/BT_Address.txt", else "/mnt/opl/nvm/BT_Address.txt", else null.
const char* get_bt_addr_file(void);
// mkdir 0777 when missing, then group radio recursively and mode 0766. 0 or -118.
int32_t fxt_make_folder(const char* path);
int32_t fxt_write_adc_diff_value(int32_t a, int32_t b, int32_t c, int32_t d);

// Two rounds of a 50 ms wait and sync().
void fxt_sync_twice(void);

#ifdef __cplusplus
}
#endif
