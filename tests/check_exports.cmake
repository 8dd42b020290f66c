# SPDX-License-Identifier: Apache-2.0
# Lists what a built shared library exports, with the toolchain's own tool, and
# fails unless the exports are exactly the expected functions: nothing more
# (no internal routine, no test hook), nothing missing, nothing exported by
# ordinal alone.
#   -DTOOL=nm|objdump -DMODE=elf|pe -DFILE=path -DEXPECTED=name;name;...
#   [-DOBJDUMP=objdump -DNEEDED=library;...]  (below)
if(NOT DEFINED EXPECTED OR EXPECTED STREQUAL "")
  message(FATAL_ERROR "EXPECTED names no export")
endif()
set(expected ${EXPECTED})

if(MODE STREQUAL "elf")
  execute_process(COMMAND ${TOOL} -D --defined-only ${FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${FILE}: ${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(found)
  foreach(line IN LISTS lines)
    # "address type name[@version]"; the absolute version-node symbol of a
    # version script is no export of ours. Every export must be a function.
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
      set(type ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_2})
      if(type STREQUAL "A")
        continue()
      endif()
      if(NOT type STREQUAL "T")
        message(FATAL_ERROR "${FILE} exports ${name} of type ${type}, not a function")
      endif()
      list(APPEND found ${name})
    endif()
  endforeach()
elseif(MODE STREQUAL "pe")
  execute_process(COMMAND ${TOOL} -p ${FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${FILE}: ${err}")
  endif()
  if(NOT out MATCHES "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[ *[0-9]+\\] [^\n]+\n)*)")
    message(FATAL_ERROR "no export name table in ${FILE}")
  endif()
  string(REGEX MATCHALL "[^\n]+" rows "${CMAKE_MATCH_1}")
  set(found)
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^[ \t]+.[ 0-9]+. " "" name "${row}")
    list(APPEND found "${name}")
  endforeach()
  # Exports by ordinal alone would not appear among the names: every exported
  # address must have one.
  if(NOT out MATCHES "Number in:\n[ \t]*Export Address Table[ \t]+([0-9a-fA-F]+)")
    message(FATAL_ERROR "no export address count in ${FILE}")
  endif()
  math(EXPR addresses "0x${CMAKE_MATCH_1}")
  list(LENGTH found names)
  if(NOT addresses EQUAL names)
    message(FATAL_ERROR "${FILE} exports ${addresses} addresses for ${names} names")
  endif()
else()
  message(FATAL_ERROR "MODE must be elf or pe")
endif()

list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports of ${FILE}:\n  found    [${found}]\n  expected [${expected}]")
endif()
message(STATUS "exports of ${FILE}: ${found}")

# -DOBJDUMP=objdump -DNEEDED=name;...: an ELF file names exactly these shared
# libraries (its DT_NEEDED entries), so a library that the process would load
# for this file alone cannot creep in through a link line.
if(DEFINED NEEDED)
  execute_process(COMMAND ${OBJDUMP} -p ${FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p failed on ${FILE}: ${err}")
  endif()
  string(REGEX MATCHALL "\n *NEEDED +[^\n]+" lines "${out}")
  set(needed)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n *NEEDED +" "" name "${line}")
    list(APPEND needed "${name}")
  endforeach()
  set(wanted ${NEEDED})
  list(SORT needed)
  list(SORT wanted)
  if(NOT needed STREQUAL wanted)
    message(FATAL_ERROR "shared libraries ${FILE} needs:\n  found    [${needed}]\n  expected [${wanted}]")
  endif()
  message(STATUS "${FILE} needs: ${needed}")
endif()
