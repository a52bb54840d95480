# Modem log agent: the PC's log-control commands and data on both PC paths.
board_fuzz_target(NAME wrp_pc_command
  SOURCES fuzz/targets/wrp_pc_command.cpp wrp/src/pc_log.cpp wrp/src/wrp_cfg.cpp
          tavd/src/notify_msg.cpp ${ELOG_FUZZ_SOURCES}
  INCLUDES ${ELOG_FUZZ_INCLUDES} ${BOARD_REPO_ROOT}/wrp/include ${BOARD_REPO_ROOT}/tavd/include)
board_fuzz_target(NAME wrp_modem_report
  SOURCES fuzz/targets/wrp_modem_report.cpp wrp/src/modem_test.cpp ${ELOG_FUZZ_SOURCES}
  INCLUDES ${ELOG_FUZZ_INCLUDES} ${BOARD_REPO_ROOT}/wrp/include)
