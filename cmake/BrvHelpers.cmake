# brv_add_program(NAME <name> SOURCES ...) — a shipped program; every program knows
# its own name, version and build so that it can answer --version.
function(brv_program_info target display_name)
  target_compile_definitions(${target} PRIVATE
    BRV_PROGRAM_NAME="${display_name}"
    BRV_VERSION_STRING="${PROJECT_VERSION}"
    BRV_BUILD_STRING="${BRV_BUILD_VERSION}"
    BRV_VENDOR_PREFIX="${BRV_VENDOR_PREFIX}")
endfunction()

# brv_add_gtest(<target> [QT_MAIN] SOURCES ... LIBS ... [LABELS <label>]) — one test program per
# folder; ctest sees every test case so that `ctest -j` spreads them over the cores. The label
# (one) goes on every test case of the program, for `ctest -L`; the programs labelled "threads"
# are also what the `threads_tests` target builds (the ThreadSanitizer run, scripts/test.sh --tsan).
function(brv_add_gtest target)
  cmake_parse_arguments(ARG "QT_MAIN;RUN_SERIAL" "PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_QT_MAIN)
    # Runs the tests inside a QCoreApplication (main queue, timers, event loop).
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} brv_qt_test_main brv_test_support GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} brv_test_main brv_test_support GTest::gtest GTest::gmock)
  endif()
  set(properties TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(ARG_PROCESSORS)
    # Tests that keep several threads busy in real time take that many of
    # ctest's slots, so a parallel run does not starve them.
    list(APPEND properties PROCESSORS ${ARG_PROCESSORS})
  endif()
  if(ARG_RUN_SERIAL)
    # Tests that measure what happens in real time (a recording's length and
    # frame count) run with nothing else beside them: on a small machine a
    # neighbour's compile-heavy test makes a live source miss frames.
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(ARG_LABELS)
    list(LENGTH ARG_LABELS label_count)
    if(label_count GREATER 1)
      message(FATAL_ERROR "brv_add_gtest(${target}): one label only (gtest_discover_tests splits lists)")
    endif()
    list(APPEND properties LABELS ${ARG_LABELS})
    set_property(GLOBAL APPEND PROPERTY BRV_TESTS_LABELLED_${ARG_LABELS} ${target})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
