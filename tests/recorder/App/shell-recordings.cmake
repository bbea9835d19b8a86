# Manage Recordings: the action table, and the controller over a real store
# and a real sign-in to devserver (its session-chooser fixture) on a private
# bus with its own keyring: every test case runs inside dbus-run-session.
brv_add_gtest(recordings_tests QT_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordingActionsTest.cpp
  LIBS brivaro_app)

set(CMAKE_CROSSCOMPILING_EMULATOR dbus-run-session --)
brv_add_gtest(recordings_controller_tests QT_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordingsControllerTest.cpp
  LIBS brivaro_app brv_test_signed_in_site groundwork_test_support)
target_compile_definitions(recordings_controller_tests PRIVATE
  DEVSERVER_FIXTURE="${CMAKE_SOURCE_DIR}/devserver/fixtures/sessions-chooser.json")
unset(CMAKE_CROSSCOMPILING_EMULATOR)

# The same controller against the real brivarod program and devserver (its
# recorder service, folders API and upload API), each test case in a private
# D-Bus session of its own with a keyring.
set(CMAKE_CROSSCOMPILING_EMULATOR dbus-run-session --)
brv_add_gtest(recordings_integration_tests QT_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordingsIntegrationTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/recorder/Services/SignInTestSupport.cpp
    ${CMAKE_SOURCE_DIR}/tests/devserver/core/CurlCall.cpp
  LIBS brivaro_app brivarod_integration_support devserver_soap devserver_folders brv_platform_keychain
    CURL::libcurl
  LABELS integration)
add_dependencies(recordings_integration_tests brivarod)
target_compile_definitions(recordings_integration_tests PRIVATE
  BRIVAROD_PATH="$<TARGET_FILE:brivarod>"
  DEVSERVER_FIXTURE="${CMAKE_SOURCE_DIR}/devserver/fixtures/default.json")
unset(CMAKE_CROSSCOMPILING_EMULATOR)
