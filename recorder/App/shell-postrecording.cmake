# The post-recording sheet's decisions.
target_sources(brivaro_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/BRVPostRecordingViewController.cpp)
