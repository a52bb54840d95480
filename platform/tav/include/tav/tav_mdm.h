// Modem-access services: the modem manager, the modem status, the modem NV cache and the
// USIM voltage control. On the host the modem is modem-sim; these calls reach it through
// the nodes it keeps under TAV_MSIM_DIR.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#endif

// Size of the modem NV cache mapping: FXT 0x80000 + DA 0xA0000 + MA 0xA0000 windows, plus
// the user data. User data starts at 0x80000 + 2 x da_len, so it always fits.
#define TAV_NV_CACHE_WINDOWS_SIZE 0x1C0000u
#define TAV_NV_USER_DATA_SIZE 0x10000u
#define TAV_NV_CACHE_SIZE (TAV_NV_CACHE_WINDOWS_SIZE + TAV_NV_USER_DATA_SIZE)

// Modem status values of at_modem_query_status.
#define TAV_MODEM_STATUS_EXCEPTION 0  // modem exception (tavd sends ^DEXCPTINFO)
#define TAV_MODEM_STATUS_READY 1

#ifdef __cplusplus
extern "C" {
#endif

// Version text of the modem-access library (at most size - 1 characters). -> 0 or -1.
int32_t at_modem_get_version(char* buffer, uint32_t size);
// Waits (at most 10 s) for the modem to be up and opens the modem device set with
// tp_man_comm_set_device. -> 0 or -1.
int32_t at_modem_open(void);
// Tells the modem the application side is starting. -> 0 or -1.
int32_t at_modem_start(void);
// Modem manager start-up handshake. -> 0 on success, non-zero on failure.
int32_t tp_mdm_init(void);
// Reads the modem status without a round trip. -> 0 and *status set when the modem
// answered, -1 when it did not (status untouched).
int32_t at_modem_query_status(uint8_t* status);
// Reports a modem exception to the modem side (it logs and resets its state). -> 0 or -1.
int32_t at_modem_handle_exception(void);
// Maps the modem NV cache (TAV_NV_CACHE_SIZE bytes, shared with the modem); on success
// g_js_ram_modem_nvram_cache_base_addr and g_js_flash_nvram_data_size are set. A second
// call keeps the first mapping. -> 0 or -1.
int32_t at_modem_get_nvram_cache_base_addr(void);
// Applies the USIM voltage setting (the two values of "^LUC: "). -> 0 or -1.
int32_t tp_man_interface_usim_voltage_control(uint8_t value1, uint8_t value2);

// Base of the modem NV cache; NULL until at_modem_get_nvram_cache_base_addr succeeded.
extern uint8_t* g_js_ram_modem_nvram_cache_base_addr;
// User-data size in bytes (TAV_NV_USER_DATA_SIZE once the cache is mapped, 0 before).
extern uint32_t g_js_flash_nvram_data_size;

#ifdef __cplusplus
}
#endif
