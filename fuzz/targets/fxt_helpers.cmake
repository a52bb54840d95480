# Production-test helpers: hzr's message matcher.
board_fuzz_target(NAME hzr_row_match
  SOURCES fuzz/targets/hzr_row_match.cpp fxt-helpers/hzr/hzr_table.cpp fxt-helpers/hzr/hzr.cpp
  INCLUDES ${BOARD_REPO_ROOT}/fxt-helpers/hzr)
# hw-sim: the lines written into its driver nodes.
board_fuzz_target(NAME hw_sim_nodes
  SOURCES fuzz/targets/hw_sim_nodes.cpp sim/hw-sim/src/hw_nodes.cpp
  INCLUDES ${BOARD_REPO_ROOT}/sim/hw-sim/src)
