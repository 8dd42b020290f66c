# Packages: a Debian package from a native build, a zip from the Windows cross
# build. Build them with `cpack` in the build tree (the presets `package` and
# `package-mingw` configure trees meant for it); scripts/package checks both.
set(QVESM_MAINTAINER "QV ESM maintainers <qvesm@example.org>" CACHE STRING
  "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME qvesm)
set(CPACK_PACKAGE_VENDOR "QV ESM project")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sign-on security module with passtokens")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
# Every component in one package; the file list is in docs/deploy.md.
set(CPACK_COMPONENTS_ALL_IN_ONE_PACKAGE ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_PACKAGE_FILE_NAME qvesm-${PROJECT_VERSION}-win32)
  # The zip unpacks into one folder named like the file.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QVESM_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # CPack puts the summary on the first line and indents these lines.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"QV ESM is a sign-on security module that a host security facility loads
into its processes. It verifies users and passwords through PAM, changes
expired passwords, and issues and checks short-lived passtokens against a
ticket table in named shared memory.
.
This package holds the module (libqvesm.so), the reference host qvhost,
the user file library vrbsec with its headers, pkg-config and CMake files,
the tool vrbusers, a sample configuration and the PAM service qvesm.")
  # Library dependencies come from the binaries themselves; the PAM modules
  # that /etc/pam.d/qvesm names (pam_unix, pam_faillock, pam_pwquality) are
  # loaded by PAM at run time, so they are named here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpam-modules, libpam-pwquality")
  # libvrbsec.so.1 is a public library: other packages may depend on it.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The linker cache learns of libvrbsec.so.1 through dpkg's ldconfig
  # trigger; the maintainer scripts given here keep CPack from adding
  # ldconfig calls of its own.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # Debian wants a copyright file and a changelog in the package's doc folder.
  set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${QVESM_SOURCE_DATE_EPOCH})
  string(TIMESTAMP QVESM_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
    ${PROJECT_BINARY_DIR}/generated/debian/changelog @ONLY)
  set(_changelog_gz ${PROJECT_BINARY_DIR}/generated/debian/changelog.gz)
  add_custom_command(OUTPUT ${_changelog_gz}
    COMMAND gzip -n -9 -c ${PROJECT_BINARY_DIR}/generated/debian/changelog > ${_changelog_gz}
    DEPENDS ${PROJECT_BINARY_DIR}/generated/debian/changelog
    COMMENT "Debian changelog")
  add_custom_target(qvesm_debian_changelog ALL DEPENDS ${_changelog_gz})
  install(FILES ${_changelog_gz} ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT module)
endif()

include(CPack)
