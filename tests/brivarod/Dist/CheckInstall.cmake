# Run with -P. Installs into a plain prefix and into a staging directory
# (DESTDIR), then compares the installed files' lines with the expected ones.
cmake_minimum_required(VERSION 3.20)

function(install_into prefix destdir)
  set(ENV{DESTDIR} "${destdir}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${prefix} -P ${INSTALL_SCRIPT}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  unset(ENV{DESTDIR})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "install into ${destdir}${prefix} failed: ${output}")
  endif()
endfunction()

# Every expected line is in the file, and no placeholder was left unfilled.
function(expect_lines file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
  file(STRINGS "${file}" lines)
  foreach(expected IN LISTS ARGN)
    if(NOT expected IN_LIST lines)
      message(FATAL_ERROR "${file} lacks the line \"${expected}\"; it holds:\n${lines}")
    endif()
  endforeach()
  file(READ "${file}" text)
  if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${file} still holds a placeholder:\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")

set(prefix "${WORK_DIR}/prefix")
install_into("${prefix}" "")
expect_lines("${prefix}/share/dbus-1/services/com.brivaro.brivarod.service"
  "[D-BUS Service]"
  "Name=com.brivaro.brivarod"
  "Exec=${prefix}/bin/brivarod"
  "SystemdService=brivarod.service")
expect_lines("${prefix}/lib/systemd/user/brivarod.service"
  "[Service]"
  "Type=dbus"
  "BusName=com.brivaro.brivarod"
  "ExecStart=${prefix}/bin/brivarod"
  "Restart=on-failure")

# A package build stages the files, but they must name the final place.
set(stage "${WORK_DIR}/stage")
install_into("/usr" "${stage}")
expect_lines("${stage}/usr/share/dbus-1/services/com.brivaro.brivarod.service"
  "Name=com.brivaro.brivarod"
  "Exec=/usr/bin/brivarod"
  "SystemdService=brivarod.service")
expect_lines("${stage}/usr/lib/systemd/user/brivarod.service"
  "BusName=com.brivaro.brivarod"
  "ExecStart=/usr/bin/brivarod")

file(REMOVE_RECURSE "${WORK_DIR}")
