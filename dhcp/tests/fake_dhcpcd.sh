#!/bin/sh
# Stand-in for the platform's IPv4 DHCP client service: publishes the lease the test put in
# "test.dhcpcd.*" the way the client publishes its own, then stays up like the client does.
iface="$1"
for key in ipaddress gateway mask dns1 dns2; do
  setprop "dhcp.$iface.$key" "$(getprop "test.dhcpcd.$key")"
done
setprop "dhcp.$iface.result" ok
exec sleep 100000
