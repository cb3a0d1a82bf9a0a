# SPDX-License-Identifier: Apache-2.0
# Writes the source of BuildCommit() and BugReportAddress() (cmake -P), on
# every build, but touches the file only when its text changes, so that a new
# commit rebuilds this one file and nothing else. The commit is the short
# hash of HEAD, with "+changes" when tracked files differ from it, or
# "unknown" outside a git checkout.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=build_info.cpp -DBUG_ADDRESS=... -P BuildCommit.cmake
set(commit unknown)
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND hash)
    set(commit "${hash}")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" diff-index --quiet HEAD --
      RESULT_VARIABLE dirty ERROR_QUIET)
    if(NOT dirty EQUAL 0)
      string(APPEND commit "+changes")
    endif()
  endif()
endif()
set(text "// Made by cmake/BuildCommit.cmake on every build.
namespace zelvo::lumet::tools {
const char* BuildCommit();
const char* BugReportAddress();
const char* BuildCommit() { return \"${commit}\"; }
const char* BugReportAddress() { return \"${BUG_ADDRESS}\"; }
}  // namespace zelvo::lumet::tools
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
