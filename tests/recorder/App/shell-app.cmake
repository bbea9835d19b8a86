# The application controller's parts over a real sign-in against devserver, on
# a private bus with its own keyring: every test case runs inside
# dbus-run-session.
set(CMAKE_CROSSCOMPILING_EMULATOR dbus-run-session --)
brv_add_gtest(recorder_shell_app_tests QT_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppEnvironmentShellTest.cpp ${CMAKE_CURRENT_LIST_DIR}/UploadClientChoiceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ApplicationBusServiceTest.cpp ${CMAKE_CURRENT_LIST_DIR}/AppControllerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ShellStandInsTest.cpp
  LIBS brivaro_app brv_test_signed_in_site groundwork_test_support)
target_compile_definitions(recorder_shell_app_tests PRIVATE
  DEVSERVER_FIXTURE="${CMAKE_SOURCE_DIR}/devserver/fixtures/default.json")
unset(CMAKE_CROSSCOMPILING_EMULATOR)

# The desktop's entry for the program, as installed, passes the desktop's own check.
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
if(DESKTOP_FILE_VALIDATE)
  add_test(NAME BrivaroDesktopFile.PassesDesktopFileValidate
    COMMAND ${DESKTOP_FILE_VALIDATE} ${CMAKE_SOURCE_DIR}/recorder/resources/Brivaro.desktop)
endif()
