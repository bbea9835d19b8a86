# The Preferences window.
target_sources(brivaro_windows PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PreferencesWindow.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/PreferencesWindow.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
