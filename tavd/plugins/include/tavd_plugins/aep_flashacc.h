// Flash-access plug-in "AEP_FLASHACC" of the AT channel daemon: keeps the NV data files in
// step with the modem's NV cache when the modem reports changed ranges ("^DFSUI: ") or the
// end of a production test ("^DENDTST: "). Its row entries are declared in tavd/plugin.h.
#pragma once

#include <stdint.h>

#include <tavd/plugin.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the MA data of the cache back to the MA file (radio power change). -> 0, or -1 for
// a phone id above 2.
int32_t g_aep_flashacc_update_hls_datas(uint32_t phone_id);

#ifdef __cplusplus
}
#endif
