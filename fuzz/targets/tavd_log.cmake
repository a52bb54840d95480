# tavd: the log form of AT text (credential masking).
board_fuzz_target(NAME at_log_mask
  SOURCES fuzz/targets/at_log_mask.cpp tavd/src/at_log_mask.cpp
  INCLUDES ${BOARD_REPO_ROOT}/tavd/include)
