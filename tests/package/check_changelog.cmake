# SPDX-License-Identifier: Apache-2.0
# The newest release in CHANGELOG.md is the project's version: the changelog
# cannot fall behind a version bump. Run with -DCHANGELOG=... -DVERSION=...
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
