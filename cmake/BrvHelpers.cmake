# brv_add_program(NAME <name> SOURCES ...) — a shipped program; every program knows
# its own name, version and build so that it can answer --version.
function(brv_program_info target display_name)
  target_compile_definitions(${target} PRIVATE
    BRV_PROGRAM_NAME="${display_name}"
    BRV_VERSION_STRING="${PROJECT_VERSION}"
    BRV_BUILD_STRING="${BRV_BUILD_VERSION}"
    BRV_VENDOR_PREFIX="${BRV_VENDOR_PREFIX}")
endfunction()

# brv_add_gtest(<target> [QT_MAIN] SOURCES ... LIBS ... [LABELS <label>...]) — one test program per
# folder; ctest sees every test case so that `ctest -j` spreads them over the cores. The labels
# go on every test case of the program, for `ctest -L`; the programs labelled "threads" are also
# what the `threads_tests` target builds (the ThreadSanitizer run, scripts/test.sh --tsan).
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
  # gtest_discover_tests splits a list given as a property's value: the first
  # label goes with the other properties, and a file that ctest reads after the
  # discovered tests sets them all.
  list(POP_FRONT ARG_LABELS first_label)
  if(first_label)
    list(APPEND properties LABELS ${first_label})
  endif()
  foreach(label IN ITEMS ${first_label} ${ARG_LABELS})
    set_property(GLOBAL APPEND PROPERTY BRV_TESTS_LABELLED_${label} ${target})
  endforeach()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  if(ARG_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    list(JOIN ARG_LABELS ";" all_labels)
    file(WRITE ${labels_file} "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${first_label};${all_labels}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
