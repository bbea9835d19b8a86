# The main window and its menus as real X11 windows on the program's own Xvfb.
brv_add_gtest(recorder_shell_app_x11_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MainWindowTest.cpp
  LIBS brv_xvfb_widgets_test_main brivaro_windows)

# The real program on the test case's private session bus (dbus-run-session).
set(CMAKE_CROSSCOMPILING_EMULATOR dbus-run-session --)
brv_add_gtest(recorder_shell_app_program_tests QT_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BrivaroProgramTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ShellLaunchLinkTest.cpp
  LIBS brv_test_signed_in_site devserver_site brv_platform_settings)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
add_dependencies(recorder_shell_app_program_tests Brivaro)
target_compile_definitions(recorder_shell_app_program_tests PRIVATE
  BRIVARO_PATH="$<TARGET_FILE:Brivaro>" BRV_VERSION_STRING="${PROJECT_VERSION}"
  BRV_BUILD_STRING="${BRV_BUILD_VERSION}")
