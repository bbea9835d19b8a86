# The store, the application's folders and the crash report, with the
# desktop's folders in a scratch home of each test's own.
brv_add_gtest(recorder_app_store_tests QT_MAIN LABELS threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppFoldersTest.cpp ${CMAKE_CURRENT_LIST_DIR}/AppStoreTest.cpp
  LIBS brivaro_app)
