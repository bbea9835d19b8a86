# The store, the application's folders and the crash report, with the
# desktop's folders in a scratch home of each test's own. The crash report is
# built from a real crash of the crash handler's helper program.
brv_add_gtest(recorder_app_store_tests QT_MAIN LABELS threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppFoldersTest.cpp ${CMAKE_CURRENT_LIST_DIR}/AppStoreTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CrashReporterTest.cpp
  LIBS brivaro_app)
add_dependencies(recorder_app_store_tests crash_log_writer_helper)
target_compile_definitions(recorder_app_store_tests PRIVATE
  CRASH_HELPER_PATH="$<TARGET_FILE:crash_log_writer_helper>")
