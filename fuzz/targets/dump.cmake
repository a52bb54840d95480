board_fuzz_target(NAME dump_frame
  SOURCES fuzz/targets/dump_frame.cpp dump/src/dump_frame.cpp dump/src/dump_log.cpp
    dump/src/poweron_frame.cpp
  INCLUDES ${BOARD_REPO_ROOT}/dump/include)
