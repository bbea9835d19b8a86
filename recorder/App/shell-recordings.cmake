# Manage Recordings: the decisions of the window, its preparation of every
# upload, deletion and local copy.
target_sources(brivaro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RecordingActions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordingCopier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordingDeletion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordingsController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UploadHandOver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UploadPreparation.cpp)
