# The input package: the recording hot keys and the privacy consent checks.
target_sources(brivaro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AutomationConsentQuery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HotkeyController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PrivacyConsentController.cpp)
target_link_libraries(brivaro_app PUBLIC brv_platform_hotkeys brv_platform_consent Qt6::DBus)
