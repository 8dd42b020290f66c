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
  # Every exported address, named or not, is one "+base[" row; the names
  # follow in the "[Ordinal/Name Pointer] Table" as "[   n] name".
  string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\]" addresses "${out}")
  list(LENGTH addresses address_count)
  string(FIND "${out}" "[Ordinal/Name Pointer] Table" at)
  if(at LESS 0)
    message(FATAL_ERROR "no export name table in ${LIBRARY}")
  endif()
  string(SUBSTRING "${out}" ${at} -1 names_part)
  string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" rows "${names_part}")
  set(found)
  foreach(row ${rows})
    string(REGEX REPLACE "^.*\\] ([^ ]+)$" "\\1" name "${row}")
    list(APPEND found ${name})
  endforeach()
  list(LENGTH found name_count)
  if(NOT address_count EQUAL name_count)
    message(FATAL_ERROR "${LIBRARY} exports ${address_count} addresses for ${name_count} names")
  endif()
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
