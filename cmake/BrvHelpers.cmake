# brv_add_program(NAME <name> SOURCES ...) — a shipped program; every program knows
# its own name, version and build so that it can answer --version.
function(brv_program_info target display_name)
  target_compile_definitions(${target} PRIVATE
    BRV_PROGRAM_NAME="${display_name}"
    BRV_VERSION_STRING="${PROJECT_VERSION}"
    BRV_BUILD_STRING="${BRV_BUILD_VERSION}"
    BRV_VENDOR_PREFIX="${BRV_VENDOR_PREFIX}")
endfunction()

# brv_add_gtest(<target> SOURCES ... LIBS ...) — one test program per folder; ctest
# sees every test case so that `ctest -j` spreads them over the cores.
function(brv_add_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(ARG_LABELS)
    set_property(TARGET ${target} APPEND PROPERTY LABELS ${ARG_LABELS})
  endif()
endfunction()
