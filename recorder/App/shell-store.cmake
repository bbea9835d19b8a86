# The store, the application's folders and the crash report.
target_sources(brivaro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AppFolders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CrashReporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CrashReportSystemLog.cpp)
# The crash report copies the store with SQLite's backup API and reads the
# journal.
find_package(SQLite3 REQUIRED)
target_link_libraries(brivaro_app PRIVATE SQLite::SQLite3 PkgConfig::SYSTEMD)
