# Event-log collector: the modem log frame parser and the configuration lines.
set(ELOG_FUZZ_SOURCES
  elog/src/elog_util.cpp elog/src/channel.cpp elog/src/parser.cpp elog/src/request.cpp
  elog/src/elog_cfg.cpp elog/src/elog_file.cpp elog/src/pf_output.cpp elog/src/modem_dev.cpp
  platform/tav/src/msim_link.cpp
  dump/src/dump_log.cpp dump/src/dump_util.cpp support/src/pub_util.cpp support/src/pub_log.cpp support/src/pub_cfg.cpp
  platform/common/src/board_rt.cpp)
set(ELOG_FUZZ_INCLUDES ${BOARD_REPO_ROOT}/elog/include ${BOARD_REPO_ROOT}/dump/include
  ${BOARD_REPO_ROOT}/platform/tav/include
  ${BOARD_REPO_ROOT}/dump/src)
board_fuzz_target(NAME elog_frame
  SOURCES fuzz/targets/elog_frame.cpp ${ELOG_FUZZ_SOURCES} INCLUDES ${ELOG_FUZZ_INCLUDES})
board_fuzz_target(NAME elog_cfg
  SOURCES fuzz/targets/elog_cfg.cpp ${ELOG_FUZZ_SOURCES} INCLUDES ${ELOG_FUZZ_INCLUDES})
board_fuzz_target(NAME elog_access_codes
  SOURCES fuzz/targets/elog_access_codes.cpp ${ELOG_FUZZ_SOURCES} INCLUDES ${ELOG_FUZZ_INCLUDES})
board_fuzz_target(NAME elog_pf_split
  SOURCES fuzz/targets/elog_pf_split.cpp ${ELOG_FUZZ_SOURCES} INCLUDES ${ELOG_FUZZ_INCLUDES})
board_fuzz_target(NAME elog_messages
  SOURCES fuzz/targets/elog_messages.cpp elog/src/kt-elog/elog_messages.cpp tavd/src/notify_msg.cpp
  INCLUDES ${BOARD_REPO_ROOT}/elog/src/kt-elog ${BOARD_REPO_ROOT}/tavd/include)
