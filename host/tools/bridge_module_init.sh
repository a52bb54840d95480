#!/bin/sh
# bridge_module_init.sh: the platform's bridge set-up script, as the host board has it. The
# board's bridge br0 is made by board-setup; this only logs the step it was asked for.
/system/bin/log -t bridge_module_init "bridge_module_init.sh $1"
