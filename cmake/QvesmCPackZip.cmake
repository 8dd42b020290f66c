# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it has made the zip (CPACK_POST_BUILD_SCRIPTS). cpack
# adds the members in the order the file system lists the staging folder,
# which differs between file systems and machines; the zip is made again from
# the same staged files (already dated by QvesmCPackStamp.cmake) with its
# members in byte order of their names, DOS times in UTC and no extra fields
# of owners or times (zip -X), so that two builds give the same zip.
find_program(_qvesm_zip zip)
if(NOT _qvesm_zip)
  message(FATAL_ERROR "zip not found: cannot write the zip's members in a fixed order")
endif()
get_filename_component(_qvesm_parent "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" DIRECTORY)
get_filename_component(_qvesm_top "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" NAME)
foreach(_qvesm_file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _qvesm_file MATCHES "\\.zip$")
    continue()
  endif()
  file(GLOB_RECURSE _qvesm_members LIST_DIRECTORIES true RELATIVE "${_qvesm_parent}"
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  list(SORT _qvesm_members)
  file(REMOVE "${_qvesm_file}.tmp")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
            ${_qvesm_zip} -X -q -9 "${_qvesm_file}.tmp" ${_qvesm_members}
    WORKING_DIRECTORY "${_qvesm_parent}"
    RESULT_VARIABLE _qvesm_rc ERROR_VARIABLE _qvesm_err)
  if(NOT _qvesm_rc EQUAL 0)
    message(FATAL_ERROR "zip -X of ${_qvesm_parent}/${_qvesm_top} into ${_qvesm_file}.tmp exited ${_qvesm_rc}: ${_qvesm_err}")
  endif()
  file(RENAME "${_qvesm_file}.tmp" "${_qvesm_file}")
endforeach()
