# Precompiled headers shared across targets. Most of a unit's compile time is
# spent parsing the standard library, Qt and GoogleTest, the same for nearly
# every unit; each is parsed once per kind of target into a precompiled header
# that every target of that kind reuses. A precompiled header is only valid for
# units compiled with the flags it was made with, so there is one per kind:
#
#   brv_pch_qt        product code that uses Qt (the build type's flags)
#   brv_pch_test_qt   test code that uses Qt (tests/ compiles at -Og -g1)
#   brv_pch_test      test code that uses Qt and GoogleTest
#
# Code that links neither keeps compiling without one, so a Qt-free library
# still cannot lean on Qt by accident. clang-tidy (scripts/tidy.py) compiles
# every unit without the precompiled header, so a missing #include still shows.
#
# Usage: brv_add_pch_host(<name> [GTEST]) in the folder whose flags it takes;
# brv_use_pch() once, at the end of the top-level CMakeLists, puts every
# target on its host. BRV_PCH=OFF turns it all off.
option(BRV_PCH "share precompiled headers of the standard library, Qt and GoogleTest across targets" ON)

set(BRV_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <QByteArray> <QCoreApplication> <QJsonArray> <QJsonDocument> <QJsonObject> <QJsonValue>
  <QObject> <QString> <QVariant>)

function(brv_add_pch_host name)
  if(NOT BRV_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "GTEST" "" "" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Only here to make the precompiled header.\n")
  add_library(${name} OBJECT ${source})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE Qt6::Core)
  set(headers ${BRV_PCH_HEADERS})
  if(ARG_GTEST)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
  set_property(GLOBAL APPEND PROPERTY BRV_PCH_HOSTS ${name})
endfunction()

# Every target defined in `dir` and the folders below it.
function(_brv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _brv_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets that `target` links, directly or through others (imported ones
# included), as a list in the global property BRV_LINKS_<target>.
function(_brv_link_closure target out)
  get_property(known GLOBAL PROPERTY BRV_LINKS_${target} SET)
  if(known)
    get_property(closure GLOBAL PROPERTY BRV_LINKS_${target})
    set(${out} ${closure} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY BRV_LINKS_${target} "") # breaks cycles
  get_target_property(type ${target} TYPE)
  set(direct "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(linked ${target} LINK_LIBRARIES)
    if(linked)
      list(APPEND direct ${linked})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND direct ${interface})
  endif()
  set(closure "")
  foreach(item IN LISTS direct)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(TARGET ${item})
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      list(APPEND closure ${item})
      _brv_link_closure(${item} below)
      list(APPEND closure ${below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY BRV_LINKS_${target} "${closure}")
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

function(brv_use_pch)
  if(NOT BRV_PCH)
    return()
  endif()
  get_property(hosts GLOBAL PROPERTY BRV_PCH_HOSTS)
  _brv_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    if(target IN_LIST hosts)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
      continue()
    endif()
    _brv_link_closure(${target} links)
    if(NOT "Qt6::Core" IN_LIST links)
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    if(dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
      if("GTest::gtest" IN_LIST links)
        set(host brv_pch_test)
      else()
        set(host brv_pch_test_qt)
      endif()
    else()
      set(host brv_pch_qt)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${host})
  endforeach()
endfunction()
