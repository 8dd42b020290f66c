# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it has installed into its staging folder and before it
# packs (CPACK_PRE_BUILD_SCRIPTS). The archives take each member's time from
# the staged file, which is the time of the build or of the install; every
# file, folder and link gets the source's date instead, so that two builds
# give the same data.tar and zip members.
find_program(_qvesm_touch touch)
if(NOT _qvesm_touch)
  message(FATAL_ERROR "touch not found: cannot give the staged files the date ${CPACK_QVESM_SOURCE_DATE_EPOCH}")
endif()
file(GLOB_RECURSE _qvesm_staged LIST_DIRECTORIES true
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(APPEND _qvesm_staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
execute_process(
  COMMAND ${_qvesm_touch} -h -d "@${CPACK_QVESM_SOURCE_DATE_EPOCH}" ${_qvesm_staged}
  RESULT_VARIABLE _qvesm_rc ERROR_VARIABLE _qvesm_err)
if(NOT _qvesm_rc EQUAL 0)
  message(FATAL_ERROR "touch -d @${CPACK_QVESM_SOURCE_DATE_EPOCH} on the staged files exited ${_qvesm_rc}: ${_qvesm_err}")
endif()
