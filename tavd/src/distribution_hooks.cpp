// Call points of the pieces that plug into the AT road later: the plug-in registry's entries
// (weak, so the registry's own definitions replace them).
#include <stdio.h>
#include <string.h>

#include "tav/tav.h"
#include "tavd/at_line.h"
#include "tavd/distribution.h"
#include "tavd_log.h"

extern "C" __attribute__((weak)) int32_t atiext_handle_aep_distribute_data(uint32_t, uint8_t*,
                                                                           uint16_t*) {
  return 0;
}

extern "C" __attribute__((weak)) int32_t atiext_handle_aep_unsolited_com(uint32_t, uint8_t*,
                                                                         uint16_t*, uint8_t) {
  return 0;
}
