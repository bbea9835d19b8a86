# The post-recording sheet, the red alert and the link field (clicked through
# XTEST with xdotool) as real X11 windows on the program's own Xvfb under
# openbox; the pictures are kept in the build folder.
brv_add_gtest(recorder_postrecording_x11_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OpenboxXvfbTestMain.cpp ${CMAKE_CURRENT_LIST_DIR}/PostRecordingSheetTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RedAlertTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ClickableURLTextFieldTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TableViewAdditionsTest.cpp
  LIBS brivaro_windows brv_platform_log)
target_compile_definitions(recorder_postrecording_x11_tests PRIVATE SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
