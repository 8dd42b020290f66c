# Lists the symbols a shared library exports and compares them with the seven
# public routines of the user file library. Run with -DTOOL (nm, or objdump for
# a DLL), -DLIBRARY and -DWINDOWS.
set(expected zQt_CheckPasswordHash zQt_DeleteUser zQt_GetUserCred zQt_ListUsers
             zQt_MakePasswordHash zQt_ReadUserInfo zQt_WriteUserInfo)

if(WINDOWS)
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${LIBRARY}")
  endif()
  # The export table's name pointer table: lines "\t[   n] +base[   m] name".
  string(REGEX MATCHALL "\\[ *[0-9]+\\] \\+base\\[ *[0-9]+\\] [^\n]+" rows "${out}")
  set(found)
  foreach(row ${rows})
    string(REGEX REPLACE "^.*\\] ([^ ]+)$" "\\1" name "${row}")
    list(APPEND found ${name})
  endforeach()
else()
  execute_process(COMMAND ${TOOL} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(found)
  foreach(line ${lines})
    # "address type name[@version]"; the version node itself is type A.
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ @]+)")
      if(NOT CMAKE_MATCH_1 STREQUAL "A")
        list(APPEND found ${CMAKE_MATCH_2})
      endif()
    endif()
  endforeach()
endif()

list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports of ${LIBRARY}:\n  found    ${found}\n  expected ${expected}")
endif()
message(STATUS "exports of ${LIBRARY}: ${found}")
