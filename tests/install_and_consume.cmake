file(REMOVE_RECURSE ${VEK_CONSUMER_WORK})
set(prefix ${VEK_CONSUMER_WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGV}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${VEK_BINARY_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${VEK_CONSUMER_SOURCE} -B ${VEK_CONSUMER_WORK}/build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${VEK_CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${VEK_CONSUMER_WORK}/build)
run(${VEK_CONSUMER_WORK}/build/consumer)
