# The application controller, the upload client it chooses and the bus name
# the running application answers on.
target_sources(brivaro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/UploadClientChoice.cpp)
