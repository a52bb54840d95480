# Maintenance helpers: the UART relay datagram parser.
board_fuzz_target(NAME uart_datagram
  SOURCES fuzz/targets/uart_datagram.cpp helpers/src/uart_datagram.cpp
  INCLUDES ${BOARD_REPO_ROOT}/helpers/src)
