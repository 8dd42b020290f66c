# SPDX-License-Identifier: Apache-2.0
# Packages: Debian packages from a native build, a zip from the Windows cross
# build. Build them with `cpack` in the build tree (the presets `package` and
# `package-mingw` configure trees meant for it); scripts/package checks both.
set(QVESM_MAINTAINER "QV ESM maintainers <qvesm@example.org>" CACHE STRING
  "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME qvesm)
set(CPACK_PACKAGE_VENDOR "QV ESM project")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
# Two builds of one tree give the same packages: stripped PE files and the
# archives' member times carry the source's date (QvesmVersion.cmake), not
# the time of the build.
set(CPACK_QVESM_SOURCE_DATE_EPOCH ${QVESM_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/QvesmCPackProject.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/QvesmCPackStamp.cmake)
# The file lists are in docs/deploy.md.

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sign-on security module with passtokens")
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_PACKAGE_FILE_NAME qvesm-${PROJECT_VERSION}-win32)
  # The zip unpacks into one folder named like the file.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  # Members in a fixed order, whatever file system the build ran on.
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/QvesmCPackZip.cmake)
else()
  # Three packages, as Debian splits a program with a public library:
  #   qvesm          the module, qvhost, vrbusers, configuration, PAM service,
  #                  manual pages and documents (components module, tools)
  #   libvrbsec1     libvrbsec.so.1 (component vrbsec)
  #   libvrbsec-dev  headers, libvrbsec.so, libvrbsec.a, vrbsec.pc, CMake
  #                  package (component dev)
  set(CPACK_GENERATOR DEB)
  set(CPACK_COMPONENTS_ALL_IN_ONE_PACKAGE OFF)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL module tools vrbsec dev)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QVESM_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Library dependencies come from the binaries themselves (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_DEBIAN_QVESM_PACKAGE_NAME qvesm)
  set(CPACK_DEBIAN_QVESM_PACKAGE_SECTION admin)
  # The PAM modules that /etc/pam.d/qvesm needs (pam_unix, pam_faillock) are
  # loaded by PAM at run time, so they are named here. pam_pwquality is only
  # suggested: installing libpam-pwquality adds it to every service's
  # password stack, and the service skips it where it is missing.
  set(CPACK_DEBIAN_QVESM_PACKAGE_DEPENDS "libpam-modules")
  set(CPACK_DEBIAN_QVESM_PACKAGE_SUGGESTS "libpam-pwquality")
  # Each description's first line is its package's synopsis; CPack indents
  # the others.
  set(CPACK_DEBIAN_QVESM_DESCRIPTION
"sign-on security module with passtokens
QV ESM is a sign-on security module that a host security facility loads
into its processes. It verifies users and passwords through PAM, changes
expired passwords, and issues and checks short-lived passtokens against a
ticket table in named shared memory.
.
This package holds the module (libqvesm.so), the PAM module pam_qvesm.so
that lets any PAM service accept passtokens, the reference host qvhost,
the user file tool vrbusers, a configuration with passtokens off and the
PAM service qvesm. Installation makes a random passtoken key of the
machine's own, /etc/qvesm/passtoken.key, readable by root alone.")
  # CPack names each control file after its source file, so each package's
  # maintainer scripts sit in a folder of that package's name.
  # postinst makes /etc/qvesm/passtoken.key when there is none; it is no
  # conffile (every machine's own, never shipped) and postrm removes it on
  # purge.
  set(CPACK_DEBIAN_QVESM_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/qvesm/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/qvesm/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/qvesm/postrm)

  set(CPACK_DEBIAN_LIBVRBSEC1_PACKAGE_NAME libvrbsec1)
  set(CPACK_DEBIAN_LIBVRBSEC1_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBVRBSEC1_DESCRIPTION
"QV ESM user file library
vrbsec reads and writes the QV ESM user file: user names, salted password
hash strings and authority levels per domain, through seven C routines.")
  # libvrbsec.so.1 is a public library: other packages may depend on it.
  # (Only files with a versioned SONAME get an entry, so the module has none.)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The linker cache learns of libvrbsec.so.1 through dpkg's ldconfig
  # trigger; the maintainer scripts given here keep CPack from adding
  # ldconfig calls of its own.
  set(CPACK_DEBIAN_LIBVRBSEC1_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/libvrbsec1/triggers
    ${PROJECT_SOURCE_DIR}/packaging/debian/libvrbsec1/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/libvrbsec1/postrm)

  set(CPACK_DEBIAN_LIBVRBSEC-DEV_PACKAGE_NAME libvrbsec-dev)
  set(CPACK_DEBIAN_LIBVRBSEC-DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_LIBVRBSEC-DEV_PACKAGE_DEPENDS "libvrbsec1 (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_LIBVRBSEC-DEV_DESCRIPTION
"QV ESM user file library, development files
The headers of vrbsec and of the module interface, the link library, the
static archive, vrbsec.pc for pkg-config and a CMake package, so that
find_package(vrbsec) gives the imported target vrbsec::vrbsec.")

  # Debian wants a copyright file and a changelog in each package's doc folder.
  set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${QVESM_SOURCE_DATE_EPOCH})
  string(TIMESTAMP QVESM_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")
  # One source, three binary packages: the same changelog in each.
  set(_changelog ${PROJECT_BINARY_DIR}/generated/debian/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_changelog} @ONLY)
  add_custom_command(OUTPUT ${_changelog}.gz
    COMMAND sh -c "gzip -n -9 -c \"$0\" > \"$0.gz\"" ${_changelog}
    DEPENDS ${_changelog}
    COMMENT "Debian changelog"
    VERBATIM)
  add_custom_target(qvesm_debian_changelog ALL DEPENDS ${_changelog}.gz)
  foreach(pair qvesm:module libvrbsec1:vrbsec libvrbsec-dev:dev)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 pkg)
    list(GET pair 1 component)
    install(FILES ${_changelog}.gz
                  ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${component})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT module)
  # The configuration's mode 0640 is on purpose (QvesmInstall.cmake).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/qvesm/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME qvesm COMPONENT module)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/libvrbsec1/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME libvrbsec1 COMPONENT vrbsec)
endif()

include(CPack)
if(NOT WIN32)
  cpack_add_component_group(qvesm)
  cpack_add_component_group(libvrbsec1)
  cpack_add_component_group(libvrbsec-dev)
  cpack_add_component(module GROUP qvesm)
  cpack_add_component(tools GROUP qvesm)
  cpack_add_component(vrbsec GROUP libvrbsec1)
  cpack_add_component(dev GROUP libvrbsec-dev)
endif()
