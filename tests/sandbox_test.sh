#!/usr/bin/env bash
# Host-side checks of whole boards: sandbox_test.sh CHECK BUILD_DIR SOCK_PROBE SERVICES_RC
set -euo pipefail
check=$1 build=$2 probe=$3 services_rc=$4
board="$(cd "$(dirname "$0")/.." && pwd)/board"
roots=()

cleanup() {
  local r
  for r in "${roots[@]}"; do
    "$board" stop "$r" >/dev/null 2>&1 || true
    rm -rf "$r"
  done
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [[ $1 == "$2" ]] || fail "$3: got '$1', expected '$2'"; }

# new_root VAR: a fresh board root in VAR, removed at the end.
new_root() {
  local -n var=$1
  var=$(mktemp -d "${TMPDIR:-/tmp}/sandbox-test.XXXXXX")
  roots+=("$var")
}
start() { "$board" start --build "$build" "$@" >/dev/null; }
bexec() { local r=$1; shift; "$board" exec "$r" -- "$@"; }
running() { ! flock -n "$1/.board/lock" true; }

# Waits up to 30 s for a condition given as a command.
wait_until() {
  local i
  for ((i = 0; i < 1500; i++)); do "$@" && return 0; sleep 0.02; done
  return 1
}

case $check in
persist)
  new_root r
  start --root "$r"
  bexec "$r" setprop persist.t.a 1
  bexec "$r" setprop plain.t.b 1
  expect_eq "$(bexec "$r" getprop persist.t.a)" 1 "persist before restart"
  "$board" stop "$r"
  start --root "$r"
  expect_eq "$(bexec "$r" getprop persist.t.a)" 1 "persist after restart"
  expect_eq "$(bexec "$r" getprop plain.t.b)" "" "plain property after restart"
  bexec "$r" sh -c 'echo kept > /data/file'
  "$board" stop "$r"
  start --root "$r"
  expect_eq "$(bexec "$r" cat /data/file)" kept "/data after restart"
  ;;
isolation)
  new_root a
  new_root b
  start --root "$a"
  start --root "$b"
  sleep 66666 &
  host_sleep=$!
  bexec "$a" setprop iso.only.a 1
  expect_eq "$(bexec "$a" getprop iso.only.a)" 1 "property in its board"
  expect_eq "$(bexec "$b" getprop iso.only.a)" "" "property in the other board"
  bexec "$a" sh -c 'sleep 77777 >/dev/null 2>&1 &'
  # The background child may not have run its exec yet when sh returns.
  wait_until bash -c "\"$board\" exec '$a' -- ps -e -o args | grep -q '^sleep 77777'" ||
    fail "board process not seen in its board"
  if bexec "$b" ps -e -o args | grep -q 'sleep 77777'; then fail "board process seen by the other board"; fi
  if bexec "$a" ps -e -o args | grep -q 'sleep 66666'; then fail "host process seen in a board"; fi
  kill "$host_sleep"
  # The build tree is not inside a started board: the probe goes into each board's /data.
  cp "$probe" "$a/data/sock-probe"
  cp "$probe" "$b/data/sock-probe"
  bexec "$a" /data/sock-probe listen iso-sock
  bexec "$a" /data/sock-probe connect iso-sock || fail "abstract socket not reachable in its board"
  if bexec "$b" /data/sock-probe connect iso-sock; then fail "abstract socket reachable from the other board"; fi
  if "$probe" connect iso-sock; then fail "abstract socket reachable from the host"; fi
  ;;
reboot)
  new_root a
  new_root b
  start --root "$a" --rc "$services_rc"
  start --root "$b" --rc "$services_rc"
  bexec "$a" setprop test.reboot 1 || true
  wait_until bash -c "flock -n '$a/.board/lock' true" || fail "rebooted board still runs"
  running "$b" || fail "the other board ended"
  expect_eq "$(bexec "$b" getprop sys.boot_completed)" 1 "other board after reboot"
  ;;
stop)
  new_root a
  start --root "$a" --rc "$services_rc"
  bexec "$a" setprop ctl.start dummy
  bexec "$a" setprop ctl.start stubborn
  bexec "$a" sh -c 'sleep 55555 >/dev/null 2>&1 &'
  pid=$(<"$a/.board/pid")
  ns=$(readlink "/proc/$pid/ns/pid")
  "$board" stop "$a"
  left=""
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/ns/pid" 2>/dev/null) == "$ns" ]] && left+=" ${p#/proc/}"
  done
  [[ -z $left ]] || fail "processes left behind:$left"
  ! running "$a" || fail "board still locked after stop"
  # Services stop in reverse order of their start; one that ignores SIGTERM is killed.
  log="$a/dev/log/main"
  order=$(sed -n 's/.* I init: stopping \(.*\)$/\1/p' "$log" | tr '\n' ' ')
  expect_eq "$order" "stubborn dummy survivor " "stop order"
  grep -q "service stubborn did not stop, killed" "$log" || fail "stubborn service not killed"
  ;;
busy)
  new_root a
  start --root "$a"
  if out=$("$board" start --build "$build" --root "$a" 2>&1); then fail "second start of a running root"; fi
  [[ $out == *"already running"* ]] || fail "unclear error: $out"
  bexec "$a" true
  bexec "$a" sh -c 'exit 3' && fail "exit status lost" || expect_eq $? 3 "exit status"
  "$board" stop "$a"
  if out=$("$board" exec "$a" -- true 2>&1); then fail "exec into a stopped board"; fi
  [[ $out == *"no board running"* ]] || fail "unclear error: $out"
  ;;
*) fail "unknown check $check" ;;
esac
echo "PASS: $check"
