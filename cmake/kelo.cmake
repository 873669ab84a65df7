# Module and test helpers.
#
# A module is one directory under src/ holding *.cpp/*.hpp and a CMakeLists.txt that calls
#   kelo_module(<name> [PLATFORM] [DEPS <module>...] [LIBS <target>...])
# It becomes the static library kelo_<name>; DEPS name other modules (without the kelo_ prefix),
# LIBS name third-party targets (SQLite::SQLite3, CURL::libcurl, fmt::fmt, PkgConfig::YAML, ...).
# Headers are included from the src/ root: #include "platform/json/value.hpp".
# kelo_platform and kelo_core are interface libraries that bring in every platform module and every
# module respectively.
#
# A test group is one directory under tests/ with a CMakeLists.txt that calls
#   kelo_test(<name> DEPS <module>... [LIBS ...])
# building test_<name> from the directory's *.cpp, linked with GoogleTest's main.

set_property(GLOBAL PROPERTY KELO_PLATFORM_MODULES "")
set_property(GLOBAL PROPERTY KELO_CORE_MODULES "")

# g++ 12 reports -Wmaybe-uninitialized false positives inside std::variant moves at -O2.
set(KELO_WARNINGS -Wall -Wextra -Wno-maybe-uninitialized)

function(kelo_module name)
  cmake_parse_arguments(ARG "PLATFORM" "" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  if(sources)
    add_library(kelo_${name} STATIC ${sources} ${headers})
    set(scope PUBLIC)
  else()
    add_library(kelo_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(kelo_${name} ${scope} ${CMAKE_SOURCE_DIR}/src)
  if(sources)
    target_compile_options(kelo_${name} PRIVATE ${KELO_WARNINGS})
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(kelo_${name} ${scope} kelo_${dep})
  endforeach()
  target_link_libraries(kelo_${name} ${scope} ${ARG_LIBS} Threads::Threads)
  if(ARG_PLATFORM)
    set_property(GLOBAL APPEND PROPERTY KELO_PLATFORM_MODULES kelo_${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY KELO_CORE_MODULES kelo_${name})
endfunction()

function(kelo_finish_aggregates)
  get_property(platform GLOBAL PROPERTY KELO_PLATFORM_MODULES)
  get_property(core GLOBAL PROPERTY KELO_CORE_MODULES)
  add_library(kelo_platform INTERFACE)
  target_link_libraries(kelo_platform INTERFACE ${platform})
  add_library(kelo_core INTERFACE)
  target_link_libraries(kelo_core INTERFACE ${core})
endfunction()

function(kelo_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(STATUS "test group ${name} has no sources yet")
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_compile_options(test_${name} PRIVATE ${KELO_WARNINGS})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(test_${name} PRIVATE kelo_${dep})
  endforeach()
  target_link_libraries(test_${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    KELO_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    KELO_PYTHON="${Python3_EXECUTABLE}")
  if(ARG_SHARDS)
    # A group whose tests run real shells is cut into shards that CTest runs side by side.
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${name}_${index} COMMAND test_${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${name}_${index} PROPERTIES TIMEOUT 600
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND test_${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()

function(kelo_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(bench_${name} PRIVATE kelo_${dep})
  endforeach()
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
