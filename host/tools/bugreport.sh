#!/bin/sh
# bugreport: the platform's state report, as the host board has it. Prints a short report of
# the board (time, properties, processes, the recent log) to standard output and records the
# run, one line each, in /data/board/bugreport.
mkdir -p /data/board && date '+%Y-%m-%d %H:%M:%S' >>/data/board/bugreport
echo "== bugreport $(date '+%Y-%m-%d %H:%M:%S')"
echo "== properties"
getprop
echo "== processes"
ps -e -o pid,ppid,args
echo "== log"
logcat -d | tail -n 200
exit 0
