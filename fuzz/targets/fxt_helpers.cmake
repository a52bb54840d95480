# Production-test helpers: hzr's message matcher.
board_fuzz_target(NAME hzr_row_match
  SOURCES fuzz/targets/hzr_row_match.cpp fxt-helpers/hzr/hzr_table.cpp fxt-helpers/hzr/hzr.cpp
  INCLUDES ${BOARD_REPO_ROOT}/fxt-helpers/hzr)
