# at-console: the final result codes it watches for in the answers of the terminal.
board_fuzz_target(NAME at_console_results
  SOURCES fuzz/targets/at_console_results.cpp tavd/console/final_result.cpp
  INCLUDES ${BOARD_REPO_ROOT}/tavd/console)
