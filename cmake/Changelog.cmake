# SPDX-License-Identifier: Apache-2.0
# Makes the Debian package's changelogs from CHANGELOG.md (cmake -P):
#   OUTPUT_DIR/changelog.gz         CHANGELOG.md as it is (the upstream changelog)
#   OUTPUT_DIR/changelog.Debian.gz  the same releases in Debian's changelog form,
#                                   each VERSION as VERSION-RELEASE
# both compressed as Debian wants them (gzip -9n: no name or time in the
# header, so the same text gives the same bytes).
#
#   cmake -DINPUT=CHANGELOG.md -DOUTPUT_DIR=dir -DPACKAGE=name -DRELEASE=1
#         -DMAINTAINER="Name <address>" -P Changelog.cmake
foreach(var INPUT OUTPUT_DIR PACKAGE RELEASE MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "Changelog.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${INPUT}" lines ENCODING UTF-8)
set(debian "")
set(version "")
# Closes the entry of the release being read.
macro(end_entry)
  if(version)
    # Debian's date form, in English whatever the locale.
    execute_process(
      COMMAND env LC_ALL=C date -u -d "${date}" "+%a, %d %b %Y %H:%M:%S +0000"
      OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Changelog.cmake: ${INPUT}: '${date}' of ${version} is not a date")
    endif()
    if(NOT has_items)
      message(FATAL_ERROR "Changelog.cmake: ${INPUT}: release ${version} lists no change")
    endif()
    string(APPEND debian "\n -- ${MAINTAINER}  ${stamp}\n\n")
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9][0-9A-Za-z.+~]*) - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
    end_entry()
    set(version "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
    set(has_items OFF)
    string(APPEND debian "${PACKAGE} (${version}-${RELEASE}) unstable; urgency=medium\n\n")
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "Changelog.cmake: ${INPUT}: '${line}' is not '## VERSION - YYYY-MM-DD'")
  elseif(version AND line MATCHES "^- (.*)$")
    string(APPEND debian "  * ${CMAKE_MATCH_1}\n")
    set(has_items ON)
  elseif(version AND line MATCHES "^  +(.*)$")
    string(APPEND debian "    ${CMAKE_MATCH_1}\n")
  elseif(version AND NOT line STREQUAL "")
    message(FATAL_ERROR "Changelog.cmake: ${INPUT}: '${line}' is neither a '- ' item nor its continuation")
  endif()
endforeach()
end_entry()
if(debian STREQUAL "")
  message(FATAL_ERROR "Changelog.cmake: ${INPUT} has no release")
endif()
# One empty line between entries, none at the end.
string(REGEX REPLACE "\n\n$" "\n" debian "${debian}")

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
file(WRITE "${OUTPUT_DIR}/changelog.Debian" "${debian}")
configure_file("${INPUT}" "${OUTPUT_DIR}/changelog" COPYONLY)
foreach(name changelog changelog.Debian)
  execute_process(COMMAND gzip -9nf "${OUTPUT_DIR}/${name}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Changelog.cmake: gzip ${OUTPUT_DIR}/${name} failed (${status})")
  endif()
endforeach()
