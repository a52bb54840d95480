// All services of the OS-abstraction and modem-access libraries.
#pragma once

#include "tav/tav_cfg.h"
#include "tav/tav_man.h"
#include "tav/tav_mdm.h"
#include "tav/tav_os.h"
