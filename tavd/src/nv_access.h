// NV manager calls of the AT channel daemon. Without the NV manager library in the build
// every call fails the way an uninitialised manager does.
#pragma once

#include <stdint.h>

#if defined(TAVD_HAVE_NV)
#include <tavd_nv/tp_nvram.h>
#else
#include "tav/tav_os.h"

#define NVRAM_ADDR_MASS_PRODUCTION 0x0012000Du
#define NVRAM_ADDR_PHONE_CFG(phone) (0x0012040Cu + 12u * (uint32_t)(phone))
#define NVRAM_ADDR_TRANSFER_COM_MASK 0x0012043Cu
#define NVRAM_ADDR_MUX_COM_MASK 0x00120440u
#define NVRAM_ADDR_URC_COM_ID 0x00120488u
#define NVRAM_ADDR_URC_MUX_LINK 0x0012048Cu
#define NVRAM_ADDR_FXT_RUN_FLAG 0x00120494u
#define NVRAM_ADDR_ELOG_SWITCH 0x00120498u
#define NVRAM_ADDR_USAT_SWITCH 0x0012110Au

// Stand-in while the NV manager is not part of the build.
inline int32_t tavd_nv_missing() {
  tp_os_str_printf(4, TP_OS_LOG_ERROR, "[NV][FLOW]: NVRAM manager has not been initializd.\n");
  return -1;
}
inline int32_t tp_nvram_init(void) { return tavd_nv_missing(); }
inline int32_t tp_nvram_read(uint32_t, uint32_t*, uint32_t) { return tavd_nv_missing(); }
inline int32_t tp_nvram_read_data(void*, uint32_t, uint32_t, uint32_t) { return tavd_nv_missing(); }
inline int32_t tp_nvram_write_byte(uint32_t, uint8_t, uint32_t) { return tavd_nv_missing(); }
inline int32_t tp_nvram_write(uint32_t, uint32_t, uint32_t) { return tavd_nv_missing(); }
#endif
