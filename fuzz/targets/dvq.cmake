# AT relay service: the local command parser (PC lines and web-interface requests) with the
# parameter validators, and the PC line assembler.
set(DVQ_FUZZ_SOURCES dvq/src/dvq_text.cpp tavd/src/at_param.cpp tavd/src/response_format.cpp
    fuzz/support/tav_log_stub.cpp)
set(DVQ_FUZZ_INCLUDES ${BOARD_REPO_ROOT}/dvq/src ${BOARD_REPO_ROOT}/tavd/include
    ${BOARD_REPO_ROOT}/platform/tav/include)
board_fuzz_target(NAME dvq_at_command
  SOURCES fuzz/targets/dvq_at_command.cpp ${DVQ_FUZZ_SOURCES} INCLUDES ${DVQ_FUZZ_INCLUDES})
board_fuzz_target(NAME dvq_pc_lines
  SOURCES fuzz/targets/dvq_pc_lines.cpp ${DVQ_FUZZ_SOURCES} INCLUDES ${DVQ_FUZZ_INCLUDES})
# The AT channel's line splitter and unsolicited report matching.
board_fuzz_target(NAME at_channel_lines
  SOURCES fuzz/targets/at_channel_lines.cpp platform/radiolink/src/at_lines.cpp
  INCLUDES ${BOARD_REPO_ROOT}/platform/radiolink/include)
# Answers to the OTA broadcast request.
board_fuzz_target(NAME dvq_ota_answer
  SOURCES fuzz/targets/dvq_ota_answer.cpp ${DVQ_FUZZ_SOURCES} INCLUDES ${DVQ_FUZZ_INCLUDES})
# The settings commands' validators against inet_pton, inet_addr and a plain MAC reference.
board_fuzz_target(NAME dvq_validators
  SOURCES fuzz/targets/dvq_validators.cpp ${DVQ_FUZZ_SOURCES} INCLUDES ${DVQ_FUZZ_INCLUDES})
