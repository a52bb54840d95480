# Service supervisors: the USB state of a uevent and the serial function count.
board_fuzz_target(NAME supervisor_uevent
  SOURCES fuzz/targets/supervisor_uevent.cpp supervisors/src/table.cpp
  INCLUDES ${BOARD_REPO_ROOT}/supervisors/include)
