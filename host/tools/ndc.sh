#!/bin/sh
# ndc: the platform network daemon's command tool, as the host board has it. Its resolver
# commands are recorded, one line each, in /data/board/ndc; the host board's DNS is not
# changed. Anything else fails.
case "$1 $2" in
  "resolver setifdns"|"resolver setdefaultif"|"resolver flushif"|"resolver flushdefaultif") ;;
  *) echo "ndc: unsupported command: $*" >&2; exit 1 ;;
esac
mkdir -p /data/board && printf '%s\n' "$*" >>/data/board/ndc && echo "200 0 Resolver command succeeded"
