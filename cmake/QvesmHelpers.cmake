# SPDX-License-Identifier: Apache-2.0
# Compiler settings for the project's own targets, never for third-party
# code built beside us: warnings on, and errors with QVESM_WERROR.
function(qvesm_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${QVESM_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
      $<$<BOOL:${QVESM_WERROR}>:-Werror>)
  endif()
endfunction()

# A static library of the project: warnings on, include root and the generated
# headers (qvesm/version.h) on the path.
function(qvesm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include
                                           ${QVESM_GENERATED_INCLUDE})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  qvesm_warnings(${name})
endfunction()
