# Factory application: its configuration lines and the report files it reads back.
board_fuzz_target(NAME factory_files
  SOURCES fuzz/targets/factory_files.cpp factory/src/registry.cpp factory/src/files.cpp
  INCLUDES ${BOARD_REPO_ROOT}/factory/src)

# Factory application: the modem's SIM answer and the Wi-Fi tool's scan and link reports.
board_fuzz_target(NAME factory_radio_answers
  SOURCES fuzz/targets/factory_radio_answers.cpp factory/src/item_parsers.cpp
  INCLUDES ${BOARD_REPO_ROOT}/factory/src)
