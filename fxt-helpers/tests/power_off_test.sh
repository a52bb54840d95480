#!/usr/bin/env bash
# fxt-local 0 records the power-off and ends its board; nothing outside is touched.
#   power_off_test.sh BOARD_SCRIPT BUILD_DIR
set -uo pipefail
board=$1 build=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/board-poweroff.XXXXXX")
cleanup() { "$board" stop "$root" >/dev/null 2>&1; rm -rf "$root"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$board" start --root "$root" --build "$build" >/dev/null || fail "board did not start"
"$board" exec "$root" -- /system/bin/fxt-local 0 || fail "client failed"
for _ in $(seq 1 1500); do
  flock -n "$root/.board/lock" true 2>/dev/null && break
  sleep 0.02
done
flock -n "$root/.board/lock" true || fail "board still runs after the power-off"
grep -qx "power-off" "$root/data/board/powerctl" || fail "power-off not recorded"
echo "ok"
