# SPDX-License-Identifier: Apache-2.0
# Runs TOOL with ARGS (a list) and its standard output on /dev/full, where
# every write fails: the run must exit with 1 and say why on standard error.
execute_process(COMMAND ${TOOL} ${ARGS} OUTPUT_FILE /dev/full
  ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "${TOOL} ${ARGS} exited with ${status} on /dev/full: ${errors}")
endif()
if(NOT errors MATCHES "^bootrom-classify: cannot write the output: No space left on device\n$")
  message(FATAL_ERROR "unexpected message: ${errors}")
endif()
