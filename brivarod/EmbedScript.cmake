# Builds collect_logs.sh into the daemon: the script travels inside the
# executable, so the daemon never runs a copy someone could have changed on
# disk. The installed path of brivarod_status is written into the text here,
# at build time, because the script must run that tool and no other.
#
# Included from brivarod/CMakeLists.txt, this file sets
# BRIVAROD_COLLECT_LOGS_SOURCE (the generated C++ source) and the rule that
# makes it. Run with "cmake -P", it is that rule: it reads INPUT and writes
# OUTPUT, defining brivarod::embeddedCollectLogsScript().

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" script)
  if(STATUS_TOOL_PATH MATCHES "'")
    message(FATAL_ERROR "The status tool path must not hold a single quote: ${STATUS_TOOL_PATH}")
  endif()
  string(REPLACE "@BRIVAROD_STATUS_PATH@" "${STATUS_TOOL_PATH}" script "${script}")

  # Bytes rather than a string literal: no escaping, no delimiter that the
  # script could happen to contain.
  set(staged "${OUTPUT}.script")
  file(WRITE "${staged}" "${script}")
  file(READ "${staged}" hex HEX)
  file(REMOVE "${staged}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  # Sixteen bytes to a line.
  string(REGEX REPLACE "(................................)" "\\1\n    " bytes "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")

  file(WRITE "${OUTPUT}"
"// Made at build time from collect_logs.sh; edit that file instead.
#include <string_view>

namespace brivarod {
namespace {
// One zero byte more, so the array is never empty.
const unsigned char kCollectLogsScript[] = {
    ${bytes}0x00};
}  // namespace

std::string_view embeddedCollectLogsScript()
{
    return {reinterpret_cast<const char*>(kCollectLogsScript), ${byte_count}};
}

}  // namespace brivarod
")
  return()
endif()

include(GNUInstallDirs)
set(BRIVAROD_STATUS_INSTALLED_PATH "${CMAKE_INSTALL_FULL_BINDIR}/brivarod_status")
set(BRIVAROD_COLLECT_LOGS_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/CollectLogsScript.cpp")
add_custom_command(
  OUTPUT "${BRIVAROD_COLLECT_LOGS_SOURCE}"
  COMMAND "${CMAKE_COMMAND}"
          "-DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/collect_logs.sh"
          "-DOUTPUT=${BRIVAROD_COLLECT_LOGS_SOURCE}"
          "-DSTATUS_TOOL_PATH=${BRIVAROD_STATUS_INSTALLED_PATH}"
          -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/collect_logs.sh" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding collect_logs.sh"
  VERBATIM)
