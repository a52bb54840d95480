// Result codes shared by the support library and the services that link it.
#pragma once

#define ERR_NONE 0
#define ERR_FAIL (-1)
#define ERR_OPERATION_FAILED (-100)
#define ERR_INVALID_PARAM (-101)
#define ERR_MISSING_VALUE (-102)
#define ERR_OUT_OF_RANGE (-103)
#define ERR_NOT_HANDLED (-104)
#define ERR_AT_CHANNEL_NOT_OPEN (-111)
#define ERR_WRITE_TIMEOUT (-113)
#define ERR_NO_FREE_SLOT (-117)
#define ERR_SYSCALL_FAILED (-118)
#define ERR_SHORT_WRITE (-119)
#define ERR_OUT_OF_MEMORY (-120)
