# Makes a tool's gzipped man page from its --help and --version with help2man
# (cmake -P). The help text names the build tree's folders where it shows a
# default path; each BUILD_PATHS entry is replaced by the INSTALL_PATHS entry
# of the same position, so that the page shows where the installed files lie.
#
#   cmake -DHELP2MAN=... -DTOOL=... -DNAME="one-line summary" -DOUTPUT=x.1.gz
#         [-DINCLUDE=sections.h2m] [-DBUILD_PATHS=a;b -DINSTALL_PATHS=c;d]
#         -P ManPage.cmake
foreach(var HELP2MAN TOOL NAME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ManPage.cmake: ${var} is not set")
  endif()
endforeach()

string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
set(include)
if(INCLUDE)
  set(include "--include=${INCLUDE}")
endif()
execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${NAME}" ${include}
          "--output=${page}" "${TOOL}"
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man ${TOOL} failed (${status}): ${errors}")
endif()

file(READ "${page}" text)
list(LENGTH BUILD_PATHS count)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET BUILD_PATHS ${i} from)
    list(GET INSTALL_PATHS ${i} to)
    # help2man writes a hyphen as \- outside of the option names.
    string(REPLACE "-" "\\-" escaped_from "${from}")
    string(REPLACE "-" "\\-" escaped_to "${to}")
    string(REPLACE "${escaped_from}" "${escaped_to}" text "${text}")
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()
endif()
file(WRITE "${page}" "${text}")

# Debian's way: the best compression, without the file's name and time in
# the header, so that the same page gives the same bytes.
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed (${status}): ${errors}")
endif()
