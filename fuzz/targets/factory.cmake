# Factory application: its configuration lines and the report files it reads back.
board_fuzz_target(NAME factory_files
  SOURCES fuzz/targets/factory_files.cpp factory/src/registry.cpp factory/src/files.cpp
  INCLUDES ${BOARD_REPO_ROOT}/factory/src)
# The items' readers: NV image fields, power-supply texts, the wave list, the modem's answer.
board_fuzz_target(NAME factory_items
  SOURCES fuzz/targets/factory_items.cpp factory/src/item_parsers.cpp factory/src/registry.cpp
          factory/src/files.cpp
  INCLUDES ${BOARD_REPO_ROOT}/factory/src ${BOARD_REPO_ROOT}/tavd/nv/include)
