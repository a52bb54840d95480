#!/usr/bin/env bash
# fxt-local 0 powers off: on the host board the power-off is recorded and only the calling
# program ends; the board keeps running and nothing outside is touched.
#   power_off_test.sh BOARD_SCRIPT BUILD_DIR
set -uo pipefail
board=$1 build=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/board-poweroff.XXXXXX")
cleanup() { "$board" stop "$root" >/dev/null 2>&1; rm -rf "$root"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$board" start --root "$root" --build "$build" >/dev/null || fail "board did not start"
"$board" exec "$root" -- /system/bin/fxt-local 0 || fail "client failed"
for _ in $(seq 1 3000); do
  grep -qx "power-off" "$root/data/board/powerctl" 2>/dev/null && break
  sleep 0.02
done
grep -qx "power-off" "$root/data/board/powerctl" || fail "power-off not recorded"
flock -n "$root/.board/lock" true 2>/dev/null && fail "the board ended: a power-off ends only its caller"
echo "ok"
