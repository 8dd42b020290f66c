# SPDX-License-Identifier: Apache-2.0
# The release number lives only in project(qvesm VERSION ...). This writes it
# into a header that code includes as <qvesm/version.h>; the include path is
# added by qvesm_library, so every layer and test sees the same file.
set(QVESM_GENERATED_INCLUDE ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/templates/version.h.in
  ${QVESM_GENERATED_INCLUDE}/qvesm/version.h @ONLY)

# vrbsec's ABI major (libvrbsec.so.1): a caller linked against it keeps
# working until a release breaks the seven routines' contract, which bumps it.
set(VRBSEC_SOVERSION 1)

# qvesm_version_resource(TARGET DESCRIPTION): on Windows, gives TARGET a
# version resource (file and product version, description, original file name)
# so Explorer and installers can tell which release a file is.
function(qvesm_version_resource target description)
  if(NOT WIN32 OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    set(RC_FILETYPE "VFT_APP")
    set(RC_SUFFIX ".exe")
  else()
    set(RC_FILETYPE "VFT_DLL")
    set(RC_SUFFIX ".dll")
  endif()
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  set(RC_ORIGINAL_FILENAME "${_name}${RC_SUFFIX}")
  set(RC_INTERNAL_NAME "${_name}")
  set(RC_DESCRIPTION "${description}")
  set(_rc ${PROJECT_BINARY_DIR}/generated/rc/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/version.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
endfunction()

# The date stamped into generated documents and packages: SOURCE_DATE_EPOCH
# when the packager sets one; else, in a git checkout, the time of the commit
# built, so two clones of one commit give the same files; else the time of
# the changelog, so two builds of one tree do.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QVESM_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(QVESM_SOURCE_DATE_EPOCH "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE QVESM_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _git_result ERROR_QUIET)
    if(NOT _git_result EQUAL 0 OR NOT QVESM_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
      set(QVESM_SOURCE_DATE_EPOCH "")
    endif()
  endif()
  if(QVESM_SOURCE_DATE_EPOCH STREQUAL "")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CHANGELOG.md QVESM_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
