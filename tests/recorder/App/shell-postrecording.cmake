# The post-recording sheet's decisions over a real sign-in against devserver
# on a private bus with its own keyring: every test case runs inside
# dbus-run-session.
set(CMAKE_CROSSCOMPILING_EMULATOR dbus-run-session --)
brv_add_gtest(recorder_postrecording_tests QT_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PostRecordingViewControllerTest.cpp
  LIBS brivaro_app brv_test_signed_in_site groundwork_test_support)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_compile_definitions(recorder_postrecording_tests PRIVATE
  DEVSERVER_FIXTURE="${CMAKE_SOURCE_DIR}/devserver/fixtures/sessions-chooser.json")
