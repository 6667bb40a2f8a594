# Conventions shared by every folder of the tree.
#
# xk_library(<name> [DEPS <targets>...])
#   One static library from the .cpp files of the current folder (tests,
#   fuzz targets and main.cpp excluded); an interface library while the
#   folder has no sources yet. Tests beside the code (*_test.cpp) become one
#   executable <name>_test registered with ctest.
#
# xk_program(<name> [SOURCES ...] [DEPS ...])
#   One executable of the system.

function(xk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(XK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(xk_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|/main)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    xk_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  xk_tests(${name} DEPS ${name} ${ARG_TEST_DEPS})
endfunction()

# Tests of the current folder: every *_test.cpp, one executable, one ctest entry.
function(xk_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT XK_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_test ${tests})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} test_support GTest::gmock GTest::gtest_main)
  xk_warnings(${name}_test)
  # Test drivers skip the optimiser in sanitizer builds: the code under test
  # keeps the preset's flags, and the tree compiles a third faster.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name}_test PRIVATE -O0)
  endif()
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

function(xk_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  xk_warnings(${name})
endfunction()
