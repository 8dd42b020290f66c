# SPDX-License-Identifier: Apache-2.0
# Two builds of the same tree must give the same bytes, wherever their build
# directories are, so that a shipped module can be checked against a rebuild.
# The compilers write paths into debug information and __FILE__; map the
# source and build directories to fixed names (the build directory after the
# source directory: it may lie inside it, and the later map wins). The mingw linker stamps the
# link time into every PE header unless told not to.
# What packing adds on top (strip's PE time stamp, the archives' member
# times and order) is settled when cpack runs: see QvesmPackage.cmake.
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=./build")
endif()
if(WIN32 AND CMAKE_C_COMPILER_ID STREQUAL "GNU")
  add_link_options(-Wl,--no-insert-timestamp)
endif()
