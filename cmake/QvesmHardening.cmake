# SPDX-License-Identifier: Apache-2.0
# The hardening a distribution builds its packages with, for builds that do
# not bring their own: a stack protector on every function with an array,
# fortified C library calls (where the optimiser is on, which they need),
# stack clash protection and, on x86, control-flow protection. Linux only;
# the Windows build keeps its /DYNAMICBASE /NXCOMPAT. A distribution that
# passes its own flags (CFLAGS, CXXFLAGS, CPPFLAGS) keeps them: a flag it
# gives is not added again here, and its flags come after ours.
include(CheckCXXCompilerFlag)

if(NOT QVESM_HARDENING OR QVESM_WINDOWS OR MSVC)
  return()
endif()

set(_given "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS} $ENV{CPPFLAGS}")
foreach(_flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(REPLACE "-" "_" _name "QVESM_HAS${_flag}")
  if(_given MATCHES "${_flag}|-fno-stack-protector|-fstack-protector-all")
    continue()
  endif()
  check_cxx_compiler_flag(${_flag} ${_name})
  if(${_name})
    add_compile_options(${_flag})
  endif()
endforeach()
# _FORTIFY_SOURCE needs optimisation and is left to a distribution that sets
# its own level; the sanitizer builds check the same calls their own way.
if(NOT _given MATCHES "_FORTIFY_SOURCE|-fsanitize")
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
