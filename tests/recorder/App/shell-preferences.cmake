# Preferences and the quality lists over settings, a home folder and a
# permissions script in the tests' own folders.
brv_add_gtest(recorder_preferences_tests QT_MAIN LABELS threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoQualitySettingsControllerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PreferencesControllerTest.cpp
  LIBS brivaro_app groundwork_test_support)
