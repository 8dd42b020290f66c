# SPDX-License-Identifier: Apache-2.0
# Manual pages: scdoc sources in man/, turned into roff at build time and
# installed under ${mandir}. The Windows bundle carries the Markdown docs
# instead, so the cross build makes none.
if(WIN32)
  return()
endif()
find_program(QVESM_SCDOC scdoc REQUIRED)
set(QVESM_MAN_PAGES qvhost.1 vrbusers.8 qvesm.ini.5 vrbusers.dat.5 pam_qvesm.8)
set(_man_outputs)
foreach(page ${QVESM_MAN_PAGES})
  string(REGEX MATCH "[0-9]$" _section ${page})
  set(_src ${PROJECT_SOURCE_DIR}/man/${page}.scd)
  set(_out ${PROJECT_BINARY_DIR}/man/${page})
  # scdoc stamps pages with SOURCE_DATE_EPOCH when set, else today's date;
  # the release's own date keeps the pages the same from build to build.
  # Installed compressed, as Debian expects; gzip -n leaves out name and time.
  add_custom_command(OUTPUT ${_out} ${_out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${QVESM_SOURCE_DATE_EPOCH}
            sh -c "\"$0\" < \"$1\" > \"$2\"" ${QVESM_SCDOC} ${_src} ${_out}
    COMMAND sh -c "gzip -n -9 -c \"$0\" > \"$0.gz\"" ${_out}
    DEPENDS ${_src}
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND _man_outputs ${_out} ${_out}.gz)
  install(FILES ${_out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT module)
endforeach()
add_custom_target(qvesm_man ALL DEPENDS ${_man_outputs})
