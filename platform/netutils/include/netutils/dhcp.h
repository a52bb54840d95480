// Network utilities of the platform: results and stop of the DHCP client services.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads the lease the IPv4 client service of `iface` published ("dhcp.<iface>.*"), once its
// result reads "ok". Each text buffer holds PROPERTY_VALUE_MAX bytes; dns holds two of them.
// 0 on success, -1 when there is no valid lease.
int dhcp_get_results(const char* iface, char* ipaddr, char* gateway, uint32_t* prefixLength,
                     char* dns[], char* server, uint32_t* lease, char* vendorInfo, char* domain,
                     char* mtu);

// Stops the IPv4 client service "dhcpcd_<iface>" and forgets its result. 0 when it stopped.
int dhcp_stop(const char* iface);

// Stops the IPv6 client service "dhcp6c_<iface>". 0 when it stopped.
int dhcpv6_stop(const char* iface);

// Netmask (network byte order) of a prefix length 0..32.
in_addr_t prefixLengthToIpv4Netmask(int prefix_length);

// Parses a prefix length text: decimal 0..32, nothing else. 0 on success.
int netutils_parse_prefix(const char* text, uint32_t* prefix);

#ifdef __cplusplus
}
#endif
