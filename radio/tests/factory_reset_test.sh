#!/usr/bin/env bash
# A long recovery-key press makes radiowatch reset the board to its defaults and reboot it:
# run from the host with a kept root, so what the reset left can be read after the board ended.
#   factory_reset_test.sh BOARD_SCRIPT BUILD_DIR RC
set -uo pipefail
board=$1 build=$2 rc=$3
root=$(mktemp -d "${TMPDIR:-/tmp}/board-reset.XXXXXX")
cleanup() { "$board" stop "$root" >/dev/null 2>&1; rm -rf "$root"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; tail -n 60 "$root/dev/log/main" >&2 2>/dev/null; exit 1; }
in_board() { "$board" exec "$root" -- "$@"; }
logged() { grep -qF -- "$1" "$root/dev/log/main" 2>/dev/null; }
wait_until() {  # wait_until SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq 1 $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  "$@"
}
ended() { flock -n "$root/.board/lock" true 2>/dev/null; }

"$board" start --root "$root" --build "$build" --rc "$rc" >/dev/null || fail "board did not start"
wait_until 60 logged "radio  service started." || fail "radiowatch did not start"

# What the reset removes, a folder outside that a link points to (kept), the property file.
in_board sh -c '
  mkdir -p /data/etc /data/local/log/a/b /data/kestrova/dump /data/outside
  echo 192.168.9.9 > /data/etc/bridge_ip
  echo 1 > /data/etc/aplogcfg.txt
  printf "\001\000\000\000" > /data/etc/elogcfg.txt
  echo x > /data/local/log/a/b/kmsg.log
  echo y > /data/kestrova/dump/m.bin
  echo keep > /data/outside/file
  ln -s /data/outside /data/kestrova/link
  printf "[property]\npersist.sys.reset.x=5\n[property_end]\n" > /data/recovery_Initialization_option.ini
' || fail "set-up failed"

# Press: the key reads 1 and its uevent arrives; the check runs 5 s (scaled) later.
in_board sh -c 'echo 1 > /sys/devices/recovery.8/kt2200_recovery_state' || fail "key"
pressed() {
  in_board board-uevent change@/devices/recovery.8 ACTION=change RECOVERY_STATE=DOWN >/dev/null 2>&1
  sleep 0.2
  logged "recovery key state: 1"
}
wait_until 30 pressed || fail "the key press was not taken"
wait_until 60 ended || fail "the board still runs after the reset"

for gone in data/etc/bridge_ip data/etc/aplogcfg.txt data/etc/elogcfg.txt data/local/log data/kestrova; do
  [[ -e $root/$gone || -L $root/$gone ]] && fail "$gone is still there"
done
[[ $(cat "$root/data/outside/file") == keep ]] || fail "the link's target was touched"
[[ $(cat "$root/data/etc/webui_user.txt") == "rovex417 rovex417" ]] || fail "credential file"
[[ $(stat -c %a "$root/data/etc/webui_user.txt") == 640 ]] || fail "credential file mode"
[[ $(cat "$root/data/property/persist.sys.reset.x") == 5 ]] || fail "recovery property"
grep -qx "reboot" "$root/data/board/powerctl" || fail "reboot not recorded"
grep -q "rovex417" "$root/dev/log/main" && fail "the credential reached the log"
echo ok
