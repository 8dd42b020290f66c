# SPDX-License-Identifier: Apache-2.0
# The newest release in CHANGELOG.md is the project's version: the changelog
# cannot fall behind a version bump. Run with -DCHANGELOG=... -DVERSION=...
# [-DRELEASES=packaging/releases].
file(STRINGS ${CHANGELOG} _releases REGEX "^## \\[[0-9]")
if(NOT _releases)
  message(FATAL_ERROR "${CHANGELOG} has no release heading \"## [x.y.z] - date\"")
endif()
list(GET _releases 0 _newest)
if(NOT _newest MATCHES "^## \\[([0-9.]+)\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "newest release heading \"${_newest}\" is not \"## [x.y.z] - YYYY-MM-DD\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest release is ${CMAKE_MATCH_1}, the project is ${VERSION}")
endif()

# packaging/releases names the same releases with the same dates, oldest
# first, each with the commit it was made from (-DRELEASES=...): only the
# newest may still wait for its commit ("-").
if(NOT DEFINED RELEASES)
  return()
endif()
file(STRINGS ${RELEASES} _lines REGEX "^[^#]")
set(_listed)
list(LENGTH _lines _count)
set(_index 0)
foreach(_line IN LISTS _lines)
  math(EXPR _index "${_index} + 1")
  if(NOT _line MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+) ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]) ([0-9a-f]+|-)$")
    message(FATAL_ERROR "${RELEASES}: \"${_line}\" is not \"VERSION YYYY-MM-DD COMMIT\"")
  endif()
  set(_version ${CMAKE_MATCH_1})
  set(_date ${CMAKE_MATCH_2})
  set(_commit ${CMAKE_MATCH_3})
  if(_commit STREQUAL "-" AND NOT _index EQUAL _count)
    message(FATAL_ERROR "${RELEASES}: ${_version} is not the newest release and has no commit")
  endif()
  if(NOT _commit STREQUAL "-" AND NOT _commit MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    message(FATAL_ERROR "${RELEASES}: the commit of ${_version}, ${_commit}, is not a full 40-digit one")
  endif()
  list(PREPEND _listed "## [${_version}] - ${_date}")
endforeach()
if(NOT _listed STREQUAL _releases)
  string(REPLACE ";" "\n  " _a "${_releases}")
  string(REPLACE ";" "\n  " _b "${_listed}")
  message(FATAL_ERROR "CHANGELOG.md's releases, newest first:\n  ${_a}\n"
    "are not those of ${RELEASES}:\n  ${_b}")
endif()
