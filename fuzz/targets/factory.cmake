# Factory application: its configuration lines and the report files it reads back.
board_fuzz_target(NAME factory_files
  SOURCES fuzz/targets/factory_files.cpp factory/src/registry.cpp factory/src/files.cpp
  INCLUDES ${BOARD_REPO_ROOT}/factory/src)
