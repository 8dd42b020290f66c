# SPDX-License-Identifier: Apache-2.0
# vrbusers.exe under Wine: one pass through the commands on a fresh file,
# checking exit codes, the output that matters and the file on disk. Run with
# -DEMULATOR, -DTOOL and -DWORK (a folder for the test's files).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(users ${WORK}/users.dat)
file(WRITE ${users} "")
set(win_users "Z:${users}")

# step(EXIT code [INPUT text] [OUT regex] [ERR regex] ARGS ...)
function(step)
  cmake_parse_arguments(S "" "EXIT;INPUT;OUT;ERR" "ARGS" ${ARGN})
  set(input_file ${WORK}/input.txt)
  file(WRITE ${input_file} "${S_INPUT}")
  execute_process(COMMAND ${EMULATOR} ${TOOL} --file ${win_users} ${S_ARGS}
                  INPUT_FILE ${input_file} OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL S_EXIT)
    message(FATAL_ERROR "vrbusers ${S_ARGS}: exit ${rc}, expected ${S_EXIT}\n${out}${err}")
  endif()
  if(S_OUT AND NOT out MATCHES "${S_OUT}")
    message(FATAL_ERROR "vrbusers ${S_ARGS}: output\n${out}\ndoes not match ${S_OUT}")
  endif()
  if(S_ERR AND NOT err MATCHES "${S_ERR}")
    message(FATAL_ERROR "vrbusers ${S_ARGS}: messages\n${err}\ndo not match ${S_ERR}")
  endif()
  set(last_out "${out}" PARENT_SCOPE)
endfunction()

step(EXIT 0 INPUT "s3cret\n" OUT "added user alice" ARGS --password-stdin add alice)
step(EXIT 0 INPUT "s3cret\n" OUT "matches" ARGS --password-stdin check alice)
step(EXIT 1 INPUT "wrong\n" ERR "does not match" ARGS --password-stdin check alice)
step(EXIT 0 OUT "level read-only for domain SYS" ARGS auth alice SYS read-only)
step(EXIT 0 OUT "auth: SYS = read-only" ARGS show alice)
if(last_out MATCHES ":[A-Za-z0-9+/]+==")
  message(FATAL_ERROR "show printed the password field unasked:\n${last_out}")
endif()
step(EXIT 0 OUT "^alice\r?\n$" ARGS list)
step(EXIT 2 ERR "no terminal" ARGS check alice)

# The file is text with Windows line ends.
file(READ ${users} bytes HEX)
if(NOT bytes MATCHES "^5b616c6963655d0d0a70617373776f72643d")  # "[alice]\r\npassword="
  message(FATAL_ERROR "unexpected file start: ${bytes}")
endif()

step(EXIT 0 OUT "deleted user alice" ARGS delete alice)
step(EXIT 4 ERR "has no section" ARGS delete alice)
file(READ ${users} rest)
if(NOT rest STREQUAL "")
  message(FATAL_ERROR "the file is not empty after the delete: ${rest}")
endif()
set(win_users "Z:${WORK}/absent.dat")
step(EXIT 3 ERR "cannot open and lock" ARGS list)

# Binary mode: a Ctrl-Z byte ends nothing, either line end is read, and what
# a rewrite keeps stays byte for byte.
string(ASCII 26 ctrl_z)
set(mixed ${WORK}/mixed.dat)
file(WRITE ${mixed} "[a]\r\npassword=x\r\n# ${ctrl_z}\r\n[b]\npassword=y\n#${ctrl_z}\n[c]\r\npassword=z\r\n")
set(win_users "Z:${mixed}")
step(EXIT 0 OUT "^a\r?\nb\r?\nc\r?\n$" ARGS list)
step(EXIT 0 OUT "level all for domain SYS" ARGS auth c SYS all)
step(EXIT 0 OUT "deleted user a" ARGS delete a)
file(READ ${mixed} kept HEX)
string(HEX "[b]\npassword=y\n#${ctrl_z}\n[c]\r\npassword=z\r\nauth:SYS=all\r\n\r\n" wanted)
if(NOT kept STREQUAL wanted)
  message(FATAL_ERROR "the rewrite changed bytes it keeps:\n${kept}\nwanted\n${wanted}")
endif()

# init makes a new empty file and never replaces one.
set(fresh ${WORK}/fresh.dat)
file(REMOVE ${fresh})
set(win_users "Z:${fresh}")
step(EXIT 0 OUT "made the empty user file" ARGS init)
step(EXIT 7 ERR "exists already" ARGS init)
step(EXIT 0 OUT "^$" ARGS list)
