# The input package's controllers: the hot keys typed through XTEST on an X
# server of each test case's own.
brv_add_gtest(recorder_input_hotkeys_tests QT_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HotkeyControllerTest.cpp
  LIBS brivaro_app brv_test_xtest_keyboard groundwork_test_support)
