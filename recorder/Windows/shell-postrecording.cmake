# The post-recording sheet, the red alert, the link field and the sheet and
# table helpers.
target_sources(brivaro_windows PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/BRVRedAlert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BRVTableViewAdditions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DSClickableURLTextField.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PostRecordingSheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SheetAlerts.cpp)
qt_add_resources(brivaro_windows "postrecording_images"
  PREFIX "/images"
  BASE ${CMAKE_CURRENT_LIST_DIR}/images
  FILES ${CMAKE_CURRENT_LIST_DIR}/images/Complete.svg)
