# Radio event clients: the radio reports read from the AT pseudo-terminal and the uevents
# radiowatch classifies.
board_fuzz_target(NAME radio_reports
  SOURCES fuzz/targets/radio_reports.cpp platform/radiolink/src/radiolink_events.cpp
          platform/radiolink/src/at_channel.cpp platform/radiolink/src/at_lines.cpp
          platform/common/src/board_rt.cpp
  INCLUDES ${BOARD_REPO_ROOT}/platform/radiolink/include)
board_fuzz_target(NAME radio_uevent
  SOURCES fuzz/targets/radio_uevent.cpp radio/src/radio_uevent.cpp
  INCLUDES ${BOARD_REPO_ROOT}/radio/src)
# radiocfg-check: the fake modem's answers to what the radio configuration program writes.
board_fuzz_target(NAME radiocfg_modem
  SOURCES fuzz/targets/radiocfg_modem.cpp radio/src/radiocfg_expect.cpp
  INCLUDES ${BOARD_REPO_ROOT}/radio/src)
# The OTA responder's request handling and the recovery property file reader.
board_fuzz_target(NAME radio_ota
  SOURCES fuzz/targets/radio_ota.cpp platform/radiolink/src/radiolink_ota.cpp
  INCLUDES ${BOARD_REPO_ROOT}/platform/radiolink/include)
board_fuzz_target(NAME radio_recovery
  SOURCES fuzz/targets/radio_recovery.cpp radio/src/radio_recovery.cpp
  INCLUDES ${BOARD_REPO_ROOT}/radio/src ${BOARD_REPO_ROOT}/platform/radiolink/include)
