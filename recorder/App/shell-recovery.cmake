# Recovery of the recordings a crash cut short, and the poll of the listed
# recordings' session status.
target_sources(brivaro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ListedRecordings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecoveryController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionStatusPoll.cpp)
