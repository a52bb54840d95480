#!/usr/bin/env bash
# The PC's AT^DFXTOFF is answered with OK, then the service powers the board off: on the
# host board the power-off is recorded and only the service ends, checked from outside.
#   pc_power_off_test.sh BOARD_SCRIPT BUILD_DIR
set -uo pipefail
board=$1 build=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/board-fxtoff.XXXXXX")
cleanup() { "$board" stop "$root" >/dev/null 2>&1; rm -rf "$root"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$board" start --root "$root" --build "$build" >/dev/null || fail "board did not start"
"$board" exec "$root" -- sh -c '
  setprop ctl.stop kt-qsv-fxt
  setprop fxt.normal.fxt.switch_status 1
  mkfifo /data/fxtoff.in
  fxt-peer pc < /data/fxtoff.in > /data/fxtoff.out &
  exec 3> /data/fxtoff.in
  for i in $(seq 1 3000); do [ -L /dev/ttyGS0 ] && break; sleep 0.02; done
  setprop ctl.start kt-qsv-fxt
  for i in $(seq 1 6000); do
    grep -q "read_pc_loop, read ready" /dev/log/main && break; sleep 0.02
  done
  printf "at AT^DFXTOFF\\\\r\nuntil \\\\r\\\\nOK\\\\r\\\\n 30000\n" >&3
  for i in $(seq 1 3000); do [ "$(wc -l < /data/fxtoff.out)" -ge 3 ] && break; sleep 0.02; done
  cat /data/fxtoff.out
' > "$root.peer" 2>&1 || true
grep -qx "0D0A4F4B0D0A" "$root.peer" || { cat "$root.peer"; rm -f "$root.peer"; fail "no OK answer"; }
rm -f "$root.peer"
for _ in $(seq 1 3000); do
  grep -qx "power-off" "$root/data/board/powerctl" 2>/dev/null && break
  sleep 0.02
done
grep -qx "power-off" "$root/data/board/powerctl" || fail "power-off not recorded"
flock -n "$root/.board/lock" true 2>/dev/null && fail "the board ended: a power-off ends only its caller"
echo "ok"
