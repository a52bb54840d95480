# System-assistant service: KQ+ request lines and their arguments; the log-service table and
# the auto-start list file.
board_fuzz_target(NAME kq_request
  SOURCES fuzz/targets/kq_request.cpp kq/src/kq_parse.cpp kq/src/kq_base.cpp
  INCLUDES ${BOARD_REPO_ROOT}/kq/include)
board_fuzz_target(NAME kq_settings
  SOURCES fuzz/targets/kq_settings.cpp kq/src/kq_parse.cpp kq/src/kq_base.cpp
  INCLUDES ${BOARD_REPO_ROOT}/kq/include)
# The dispatcher over a table of stub handlers.
board_fuzz_target(NAME kq_cmd_dispatch
  SOURCES fuzz/targets/kq_cmd_dispatch.cpp kq/src/kq_dispatch.cpp kq/src/kq_parse.cpp
    kq/src/kq_base.cpp
  INCLUDES ${BOARD_REPO_ROOT}/kq/include)
