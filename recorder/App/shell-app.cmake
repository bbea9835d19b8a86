# The application controller, the upload client it chooses and the bus name
# the running application answers on.
target_sources(brivaro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AppController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppTermination.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ApplicationBusService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeckhandStandIn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordingWindowStandIn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UploadClientChoice.cpp)
target_link_libraries(brivaro_app PUBLIC brv_platform_ipc Qt6::DBus)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ApplicationBusService.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
