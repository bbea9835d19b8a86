# The store, the application's folders and the crash report.
target_sources(brivaro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AppFolders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppStore.cpp)
