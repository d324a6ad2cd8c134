# cmake -DDRIVER=<path> -DARGUMENTS=<list> -DSTATUS=<n> -DERROR=<regex> -P expect_exit.cmake
# Runs the driver as a shell would and fails unless it exits with STATUS (a crash never matches)
# and its error output matches ERROR.
execute_process(COMMAND ${DRIVER} ${ARGUMENTS}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "vek-driver ${ARGUMENTS}: exit status '${status}', expected ${STATUS}\n${error}")
endif()
if(NOT error MATCHES "${ERROR}")
  message(FATAL_ERROR "vek-driver ${ARGUMENTS}: error output does not match '${ERROR}':\n${error}")
endif()
