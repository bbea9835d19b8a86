# The input package's controllers: the hot keys typed through XTEST on an X
# server of each test case's own.
brv_add_gtest(recorder_input_hotkeys_tests QT_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HotkeyControllerTest.cpp
  LIBS brivaro_app brv_test_xtest_keyboard groundwork_test_support)

# The privacy consent checks: scripted answers for what no real peer can
# refuse here, and the real probes against a private PulseAudio server, an
# X server of each test case's own and a private bus with the presentation
# programs' stand-in.
brv_add_gtest(recorder_input_consent_tests QT_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PrivacyConsentControllerTest.cpp
  LIBS brivaro_app brv_test_x11_desktop brv_test_standin groundwork_test_support)
target_compile_definitions(recorder_input_consent_tests PRIVATE
  STANDIN_PROGRAM_PATH="$<TARGET_FILE:presentation-standin>")
