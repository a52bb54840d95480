#!/bin/sh
# board-setup: run once by init at boot. Lays out the data folders the services expect and
# brings up the LAN bridge br0 with the board's address: the bridge address file
# /data/etc/bridge_ip (text, zero-filled) when it holds an IPv4 address, else 192.168.1.1; the
# prefix from "persist.dvq.bridge.ip.netmask" when it is a contiguous netmask, else 24.
# Values read from files and properties reach ip(8) only as checked, separate arguments.

log_err() { /system/bin/log -p e -t board-setup "$*"; }

mkdir -p /data/local/log /data/etc || log_err "cannot make the data folders"

is_ipv4() {
  case $1 in
    *[!0-9.]*|*..*|.*|*.) return 1 ;;
  esac
  old_ifs=$IFS; IFS=.
  set -- $1
  IFS=$old_ifs
  [ $# -eq 4 ] || return 1
  for o in "$@"; do
    [ ${#o} -le 3 ] && [ "$o" -le 255 ] || return 1
  done
  return 0
}

# Prefix length of a contiguous netmask; nothing for anything else.
mask_prefix() {
  is_ipv4 "$1" || return 1
  old_ifs=$IFS; IFS=.
  set -- $1
  IFS=$old_ifs
  bits=0 ended=0
  for o in "$@"; do
    for b in 128 64 32 16 8 4 2 1; do
      if [ $((o & b)) -ne 0 ]; then
        [ $ended -eq 0 ] || return 1
        bits=$((bits + 1))
      else
        ended=1
      fi
    done
  done
  [ $bits -gt 0 ] || return 1
  echo $bits
}

addr=192.168.1.1
if [ -r /data/etc/bridge_ip ]; then
  stored=$(head -c 32 /data/etc/bridge_ip | tr -d '\000\r\n\t ')
  if is_ipv4 "$stored"; then addr=$stored; else [ -z "$stored" ] || log_err "bridge address refused"; fi
fi
prefix=24
mask=$(/system/bin/getprop persist.dvq.bridge.ip.netmask)
if [ -n "$mask" ]; then
  if p=$(mask_prefix "$mask"); then prefix=$p; else log_err "bridge netmask refused"; fi
fi

ip link show br0 >/dev/null 2>&1 || ip link add br0 type bridge || log_err "cannot make br0"
ip addr flush dev br0 2>/dev/null
ip addr add "$addr/$prefix" dev br0 || log_err "cannot give br0 its address"
ip link set br0 up || log_err "cannot bring br0 up"
ip link set lo up 2>/dev/null
exit 0
