# Preferences: the recording settings, their first-run values and migration,
# the recordings root's checks and the two video-quality lists.
target_sources(brivaro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/VideoQualitySettingsController.cpp)
