# Recovery of incomplete recordings and the session-status poll, over a real
# store and a site signed in on devserver (its default fixture), on a private
# bus with its own keyring: every test case runs inside dbus-run-session.
set(CMAKE_CROSSCOMPILING_EMULATOR dbus-run-session --)
brv_add_gtest(recorder_app_recovery_tests QT_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecoveryControllerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SessionStatusPollTest.cpp
  LIBS brivaro_app brv_test_signed_in_site groundwork_test_support)
target_compile_definitions(recorder_app_recovery_tests PRIVATE
  DEVSERVER_FIXTURE="${CMAKE_SOURCE_DIR}/devserver/fixtures/default.json")
unset(CMAKE_CROSSCOMPILING_EMULATOR)
