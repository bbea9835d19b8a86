# Preferences: the recording settings, their first-run values and migration,
# the recordings root's checks and the two video-quality lists.
target_sources(brivaro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PreferencesController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VideoQualitySettingsController.cpp)
# Its file-local helpers have plain names that a neighbour in a unity batch may
# define too.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/PreferencesController.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
