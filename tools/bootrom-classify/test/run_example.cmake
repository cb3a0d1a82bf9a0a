# SPDX-License-Identifier: Apache-2.0
# Runs TOOL on INPUT, a file name relative to DIR, in DIR, and compares its
# standard output with the file EXPECTED.
execute_process(COMMAND ${TOOL} ${INPUT} WORKING_DIRECTORY ${DIR}
  OUTPUT_VARIABLE actual ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} exited with ${status}: ${errors}")
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "output differs from ${EXPECTED}:\n${actual}")
endif()
