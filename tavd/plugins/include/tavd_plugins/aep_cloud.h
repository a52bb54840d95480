// Network and call-state broadcast plug-in "AEP_CLOUD" of the AT channel daemon: turns the
// master card's network registration ("^DMNSU: " / "AT^DMNSR") and circuit-switched call
// ends ("^DSCI: ") into broadcast intents sent with the platform's "am" tool. Its row entries
// are declared in tavd/plugin.h.
#pragma once

#include <stdint.h>

#include <tavd/plugin.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asks for a registration read on phone 0 (AT+CIND). -> result of posting the request.
int32_t tp_aep_cloud_read_network_reg_data(void);

#ifdef __cplusplus
}
#endif
