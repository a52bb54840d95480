#!/bin/sh
# ip: the platform's /system/bin/ip is the host's iproute2 tool, acting on the board's own
# network namespace.
exec /bin/ip "$@"
