# SPDX-License-Identifier: Apache-2.0
# Where every shipped file goes, for `cmake --install` and the packages.
#
#   Linux                                        Windows (one folder)
#   ${libdir}/qvesm/libqvesm.so  (the module)    bin/qvesm.dll
#   ${libdir}/security/pam_qvesm.so
#   ${libdir}/libvrbsec.so.1 (+ .so, .a)         bin/vrbsec.dll, lib/libvrbsec.dll.a,
#                                                lib/vrbsec.def
#   ${bindir}/qvhost, ${sbindir}/vrbusers        bin/qvhost.exe, bin/vrbusers.exe
#   ${includedir}/qvesm/*.h                      include/qvesm/*.h
#   ${sysconfdir}/qvesm/qvesm.ini (0640)         etc/qvesm.ini
#   ${sysconfdir}/pam.d/qvesm
#   ${mandir}/man{1,5,8}, ${docdir}              share/doc/qvesm
#   ${libdir}/pkgconfig/vrbsec.pc, ${libdir}/cmake/vrbsec/
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# --- version resources (Windows) --------------------------------------------
qvesm_version_resource(qvesm "QV ESM sign-on security module")
qvesm_version_resource(vrbsec "QV ESM user file library (vrbsec)")
qvesm_version_resource(qvhost "QV ESM reference host")
qvesm_version_resource(vrbusers "QV ESM user file administration")

# --- the module -------------------------------------------------------------
# A loadable module, not a library to link against: on Linux it lives in a
# directory of its own that only hosts look into.
if(WIN32)
  install(TARGETS qvesm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT module)
else()
  install(TARGETS qvesm LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/qvesm COMPONENT module)
  # The PAM module goes where PAM finds modules a stack names without a path.
  install(TARGETS pam_qvesm LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/security COMPONENT module)
endif()

# --- vrbsec -----------------------------------------------------------------
# The static form (Linux) merges the library with the codec and platform
# pieces it uses, so a caller links one archive, as with the shared one. Like
# the shared library it offers only the public routines: the pieces are linked
# into one relocatable object in which every other defined global (internal
# routines, test hooks) is then made local, so they can neither clash with a
# caller's names nor be called. Weak definitions of inline C++ functions stay
# weak, so a C++ caller's copies still merge with them.
if(NOT WIN32)
  set(_vrbsec_archive ${PROJECT_BINARY_DIR}/lib/libvrbsec.a)
  set(_vrbsec_work ${PROJECT_BINARY_DIR}/generated/vrbsec_archive)
  file(GENERATE OUTPUT ${_vrbsec_work}/merge.mri CONTENT
"create ${_vrbsec_work}/merged.a
addlib $<TARGET_FILE:vrbsec_static>
addlib $<TARGET_FILE:qvesm_codec>
addlib $<TARGET_FILE:qvesm_platform>
save
end
")
  file(WRITE ${_vrbsec_work}/public.txt
    "zQt_ReadUserInfo\nzQt_GetUserCred\nzQt_WriteUserInfo\nzQt_DeleteUser\n"
    "zQt_ListUsers\nzQt_MakePasswordHash\nzQt_CheckPasswordHash\nzQt_Free\n")
  find_program(QVESM_LD NAMES ld ld.bfd REQUIRED)
  find_program(QVESM_OBJCOPY NAMES objcopy REQUIRED)
  add_custom_command(OUTPUT ${_vrbsec_archive}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib
    COMMAND ${CMAKE_COMMAND} -E rm -f ${_vrbsec_archive} ${_vrbsec_work}/merged.a
    COMMAND ${CMAKE_AR} -M < ${_vrbsec_work}/merge.mri
    COMMAND ${QVESM_LD} -r --whole-archive ${_vrbsec_work}/merged.a -o ${_vrbsec_work}/vrbsec.o
    COMMAND ${QVESM_OBJCOPY} --keep-global-symbols=${_vrbsec_work}/public.txt ${_vrbsec_work}/vrbsec.o
    COMMAND ${CMAKE_AR} qcD ${_vrbsec_archive} ${_vrbsec_work}/vrbsec.o
    COMMAND ${CMAKE_RANLIB} -D ${_vrbsec_archive}
    DEPENDS vrbsec_static qvesm_codec qvesm_platform ${_vrbsec_work}/merge.mri
            ${_vrbsec_work}/public.txt
    COMMENT "Static vrbsec archive with only the public routines global"
    VERBATIM)
  add_custom_target(vrbsec_archive ALL DEPENDS ${_vrbsec_archive})
  install(FILES ${_vrbsec_archive} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

install(TARGETS vrbsec EXPORT vrbsecTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vrbsec
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vrbsec
          NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/qvesm/vrbsec.h
  ${PROJECT_SOURCE_DIR}/include/qvesm/host_abi.h
  ${QVESM_GENERATED_INCLUDE}/qvesm/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvesm COMPONENT dev)
if(WIN32)
  # MSVC callers make their own import library from this:
  #   lib /def:vrbsec.def /machine:x86 /out:vrbsec.lib
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/vrbsec.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

# pkg-config: shared by default, `pkg-config --static` for the archive.
if(WIN32)
  set(VRBSEC_PC_PRIVATE_LIBS "-lstdc++")
  set(VRBSEC_STATIC_LINK_LIBS "stdc++")
else()
  set(VRBSEC_PC_PRIVATE_LIBS "-lstdc++ -lm")
  set(VRBSEC_STATIC_LINK_LIBS "stdc++;m")
endif()
# The prefix is found from the file's own place, so an unpacked tree works
# wherever it is put.
file(RELATIVE_PATH VRBSEC_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VRBSEC_PC_TO_PREFIX "${VRBSEC_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/vrbsec.pc.in
  ${PROJECT_BINARY_DIR}/generated/vrbsec.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/vrbsec.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# CMake: find_package(vrbsec) gives vrbsec::vrbsec (shared) and
# vrbsec::vrbsec_static (the merged archive).
set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vrbsec)
install(EXPORT vrbsecTargets NAMESPACE vrbsec:: DESTINATION ${_cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/vrbsecConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/vrbsecConfig.cmake
  INSTALL_DESTINATION ${_cmake_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# Same major version: the SONAME's promise.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/vrbsecConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/vrbsecConfig.cmake
              ${PROJECT_BINARY_DIR}/generated/vrbsecConfigVersion.cmake
  DESTINATION ${_cmake_dir} COMPONENT dev)

# --- tools ------------------------------------------------------------------
# vrbusers administers a system file, so it sits with the administrator's tools.
install(TARGETS qvhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(WIN32)
  install(TARGETS vrbusers RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
else()
  install(TARGETS vrbusers RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tools)
endif()

# --- configuration and documentation ---------------------------------------
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/qvesm.ini DESTINATION etc COMPONENT module)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt
                ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION . COMPONENT module)
else()
  # The configuration ships with passtokens off and no key, but it may come to
  # hold one (Secret): only root and the host's group may read it, from the
  # start, so that a key typed into it is never readable by every user.
  install(FILES ${PROJECT_SOURCE_DIR}/examples/qvesm.ini
    DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/qvesm
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT module)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/qvesm.pam
    DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/pam.d RENAME qvesm COMPONENT module)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/qvesm.ini ${PROJECT_SOURCE_DIR}/examples/qvesm.pam
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT module)
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/configuration.md
  ${PROJECT_SOURCE_DIR}/docs/deploy.md
  ${PROJECT_SOURCE_DIR}/docs/pam.md
  ${PROJECT_SOURCE_DIR}/docs/passtokens.md
  ${PROJECT_SOURCE_DIR}/docs/platforms.md
  ${PROJECT_SOURCE_DIR}/docs/userfile.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT module)

include(QvesmManPages)
