# The main window with its menus and sheets, and the recording view's stand-in.
target_sources(brivaro_windows PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AppMenus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordingStandInWidget.cpp)
