# vek_add_library(<name> SOURCES ... [DEPENDS ...])
# Declares the library target vek_<name> with the alias vek::<name>, its public headers under
# <name>/include and the install rules that export it as vek::<name>.
function(vek_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_OPTIONS" ${ARGN})
  add_library(vek_${name} ${ARG_SOURCES})
  add_library(vek::${name} ALIAS vek_${name})
  set_target_properties(vek_${name} PROPERTIES EXPORT_NAME ${name} OUTPUT_NAME vek_${name})
  target_compile_features(vek_${name} PUBLIC cxx_std_23)
  target_include_directories(vek_${name}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(vek_${name} PUBLIC ${ARG_DEPENDS} PRIVATE $<BUILD_INTERFACE:vek::warnings>)
  # Position-independent code (the default) lets GCC assume any function with external linkage may
  # be replaced at load time, so it stops inlining calls between them; vek's libraries never rely on
  # such interposition, and keep their speed.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(vek_${name} PRIVATE -fno-semantic-interposition)
  endif()
  if(ARG_PRIVATE_OPTIONS)
    target_compile_options(vek_${name} PRIVATE ${ARG_PRIVATE_OPTIONS})
  endif()
  install(TARGETS vek_${name} EXPORT vekTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()

# vek_add_test(<name> SOURCES ... DEPENDS ...)
# One GoogleTest executable per library; every test case becomes its own CTest test.
function(vek_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gmock GTest::gtest_main vek::warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test_support)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()
