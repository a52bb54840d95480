// Log helpers of the AT channel daemon: module 1 (AT extension core) through the OS library.
#pragma once

#include "tav/tav_os.h"

#define TAVD_LOG_MODULE_ATIEXT 1
#define TAVD_LOG(...) tp_os_str_printf(TAVD_LOG_MODULE_ATIEXT, TP_OS_LOG_FLOW, __VA_ARGS__)
#define TAVD_LOG_ERR(...) tp_os_str_printf(TAVD_LOG_MODULE_ATIEXT, TP_OS_LOG_ERROR, __VA_ARGS__)
