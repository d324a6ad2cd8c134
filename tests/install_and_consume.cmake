# Installs vek into a scratch prefix and builds a separate CMake project against it, once through
# find_package(vek CONFIG) and once through pkg-config, as host projects would; then runs both
# and the installed driver.
#
# With VEK_SOURCE_DIR set, it first configures and builds vek afresh from that source tree in the
# scratch directory, the way the README's first command does on a machine without GoogleTest,
# nlohmann-json or Google Benchmark (their packages are hidden from find_package), and with
# VEK_SHARED=ON as shared libraries; otherwise it installs the build in VEK_BINARY_DIR.
file(REMOVE_RECURSE ${VEK_CONSUMER_WORK})
set(prefix ${VEK_CONSUMER_WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGV}\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

function(expect_output pattern)
  if(NOT run_output MATCHES "${pattern}")
    message(FATAL_ERROR "output does not match '${pattern}':\n${run_output}")
  endif()
endfunction()

set(vek_build ${VEK_BINARY_DIR})
if(VEK_SOURCE_DIR)
  set(vek_build ${VEK_CONSUMER_WORK}/vek-build)
  # No test, nlohmann-json or benchmark option is set: they must default to off when their
  # packages are missing, so that the driver still configures and builds. Only the driver is
  # built, so the Python module, which would not be there to install, is left out.
  run(${CMAKE_COMMAND} -S ${VEK_SOURCE_DIR} -B ${vek_build} -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DCMAKE_CXX_COMPILER=${VEK_CXX_COMPILER} -DBUILD_SHARED_LIBS=${VEK_SHARED}
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DVEK_BUILD_PYTHON=OFF)
  expect_output("VEK_BUILD_TESTS defaults to OFF")
  run(${CMAKE_COMMAND} --build ${vek_build} --target run-example)
  expect_output("tile programs: +64")
endif()

run(${CMAKE_COMMAND} --install ${vek_build} --prefix ${prefix})
foreach(file include/vek/version.hpp share/doc/vek/LICENSE share/doc/vek/NOTICE)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# Headers generated for one library's own sources stay in the build tree.
file(GLOB_RECURSE private_headers ${prefix}/*memory_view_page_text.hpp)
if(private_headers)
  message(FATAL_ERROR "installed, though private to the report library: ${private_headers}")
endif()
run(${prefix}/bin/vek-driver --version)
expect_output("^vek-driver [0-9]+\\.[0-9]+\\.[0-9]+\n$")

foreach(pkg_config OFF ON)
  set(build ${VEK_CONSUMER_WORK}/consumer-pkg-config-${pkg_config})
  run(${CMAKE_COMMAND} -S ${VEK_CONSUMER_SOURCE} -B ${build} -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_CXX_COMPILER=${VEK_CXX_COMPILER} -DVEK_CONSUMER_PKG_CONFIG=${pkg_config})
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/consumer)
  expect_output("^vek [0-9.]+, phases: 32\nmemory view: [0-9]+ bytes\nsimulated: [0-9]+ kernel commands\nbert-base fits: 1\n$")
  if(VEK_SHARED)
    run(ldd ${build}/consumer)
    expect_output("libvek_compiler_core\\.so")
  endif()
endforeach()
