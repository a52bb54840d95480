# Production-test service: atoms, frames, the AT^DTTEST forms and the modem answer parsers.
set(FXT_FUZZ_SOURCES fxt/src/fxt_msg.cpp fxt/src/fxt_at_parse.cpp)
foreach(name fxt_atoms fxt_frame fxt_dttest fxt_at_answers)
  board_fuzz_target(NAME ${name}
    SOURCES fuzz/targets/${name}.cpp ${FXT_FUZZ_SOURCES}
    INCLUDES ${BOARD_REPO_ROOT}/fxt/include)
endforeach()
