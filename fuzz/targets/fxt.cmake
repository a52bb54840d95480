# Production-test service: atoms, frames, the AT^DTTEST forms and the modem answer parsers.
set(FXT_FUZZ_SOURCES fxt/src/fxt_msg.cpp fxt/src/fxt_at_parse.cpp)
foreach(name fxt_atoms fxt_frame fxt_dttest fxt_at_answers)
  board_fuzz_target(NAME ${name}
    SOURCES fuzz/targets/${name}.cpp ${FXT_FUZZ_SOURCES}
    INCLUDES ${BOARD_REPO_ROOT}/fxt/include)
endforeach()
# The PC dispatcher with its AT-text commands, the AT parameter reader and the field splitters.
board_fuzz_target(NAME fxt_pc_dispatch
  SOURCES fuzz/targets/fxt_pc_dispatch.cpp fxt/src/fxt_pc_dispatch.cpp ${FXT_FUZZ_SOURCES}
  INCLUDES ${BOARD_REPO_ROOT}/fxt/include ${BOARD_REPO_ROOT}/platform/common/include
           ${BOARD_REPO_ROOT}/support/include ${BOARD_REPO_ROOT}/platform/android/include
           ${BOARD_REPO_ROOT}/fxt-helpers/hzr)
