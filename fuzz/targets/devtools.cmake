board_fuzz_target(NAME thermal_event
  SOURCES fuzz/targets/thermal_event.cpp devtools/thermal/thermal_event.cpp
  INCLUDES ${BOARD_REPO_ROOT}/devtools/thermal)
