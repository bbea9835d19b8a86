# Manage Recordings: the list, details, preview (Qt Multimedia) and controls.
target_sources(brivaro_windows PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RecordingPreviewPane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordingsTableModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordingsWidget.cpp)
target_link_libraries(brivaro_windows PUBLIC Qt6::Multimedia Qt6::MultimediaWidgets)
