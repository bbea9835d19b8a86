# The main window and its menus as real X11 windows on the program's own Xvfb.
brv_add_gtest(recorder_shell_app_x11_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MainWindowTest.cpp
  LIBS brv_xvfb_widgets_test_main brivaro_windows)

