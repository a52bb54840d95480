# DHCP wrappers: the lease values and the address range property.
board_fuzz_target(NAME dhcp_values
  SOURCES fuzz/targets/dhcp_values.cpp dhcp/src/ktz_parse.cpp platform/netutils/src/netutils_parse.cpp
  INCLUDES ${BOARD_REPO_ROOT}/dhcp/include ${BOARD_REPO_ROOT}/platform/netutils/include)
