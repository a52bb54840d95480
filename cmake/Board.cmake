# Build helpers shared by every subsystem.

# A program of the board image: built into image/system/bin.
function(board_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BOARD_IMAGE_BIN})
endfunction()

# A shared library of the board image: built into image/system/lib under its exact file name
# (OUTPUT_NAME may be given, e.g. "tav_TEL" for "libtav_TEL.so").
function(board_library target)
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${BOARD_IMAGE_LIB})
endfunction()

# A plain GoogleTest program; each TEST becomes its own CTest entry.
#   board_unit_test(NAME name SOURCES ... LIBS ...)
function(board_unit_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# An integration test: the test program runs inside a fresh board started from this build's
# image (optionally with its own init.rc), and talks to the real daemons through the board's
# real paths. `./board testrun` gives the board a temporary root, binds this build tree
# read-only at its own path (so the program and its data files are found), keeps the working
# directory, passes BOARD_*, GTEST_* and the sanitizers' options through, puts /system/bin first
# in PATH, passes the exit status back and prints the board's log when the program fails.
#   add_board_test(NAME name SOURCES ... LIBS ... [RC file] [TIMEOUT s] [ARGS ...])
function(add_board_test)
  cmake_parse_arguments(T "" "NAME;RC;TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(rc_args)
  if(T_RC)
    set(rc_args --rc ${T_RC})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${T_NAME}
           COMMAND ${CMAKE_SOURCE_DIR}/board testrun --build ${CMAKE_BINARY_DIR} ${rc_args}
                   -- $<TARGET_FILE:${T_NAME}> ${T_ARGS})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS board)
endfunction()
