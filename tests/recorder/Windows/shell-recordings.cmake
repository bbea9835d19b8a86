# The Manage Recordings view as a real X11 window on the program's own Xvfb in
# five states of its list; its pictures are kept in the build folder.
brv_add_gtest(recordings_x11_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordingsWidgetTest.cpp
  LIBS brv_xvfb_widgets_test_main brivaro_windows)
target_compile_definitions(recordings_x11_tests PRIVATE SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
