# The Preferences window as a real X11 window on the program's own Xvfb, with
# its controller over settings in the test's own folder; its picture is kept
# in the build folder.
brv_add_gtest(recorder_preferences_x11_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PreferencesWindowTest.cpp
  LIBS brv_xvfb_widgets_test_main brivaro_windows brivaro_app)
target_compile_definitions(recorder_preferences_x11_tests PRIVATE SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
