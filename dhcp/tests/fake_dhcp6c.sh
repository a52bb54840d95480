#!/bin/sh
# Stand-in for the platform's IPv6 DHCP client service: publishes the lease the test put in
# "test.dhcp6c.*" the way the client publishes its own, then stays up like the client does.
iface="$1"
for key in ipaddress dns1 dns2 leasetime; do
  setprop "dhcp.ipv6.$iface.$key" "$(getprop "test.dhcp6c.$key")"
done
setprop "dhcp.ipv6.$iface.result" ok
exec sleep 100000
