# Shared build rules: warnings, sanitizers and the helpers each library uses
# to declare its tests, fuzzers and benchmarks.

set(VELBROOK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
if(VELBROOK_WERROR)
  list(APPEND VELBROOK_WARNINGS -Werror)
endif()

if(VELBROOK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VELBROOK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELBROOK_FUZZ needs clang")
  endif()
  # clang-14 cannot emit -fsanitize=function checks for coroutine bodies
  # ("Cannot represent a difference across sections"), so that one is off.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# velbrook_library(NAME [INTERFACE]) builds src/*.cpp of the calling folder
# into a static library with include/ as its public headers.
function(velbrook_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs} ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VELBROOK_WARNINGS})
  target_compile_definitions(${name} PUBLIC VELBROOK_VERSION="${VELBROOK_VERSION}")
endfunction()

# velbrook_tests(NAME LIBS...) builds tests/*.cpp of the calling folder into
# one GoogleTest program and registers every test with CTest.
function(velbrook_tests name)
  if(NOT VELBROOK_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${VELBROOK_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
      VELBROOK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELBROOK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VELBROOK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# velbrook_fuzzer(NAME SOURCE LIBS...) builds one libFuzzer harness.
function(velbrook_fuzzer name source)
  if(NOT VELBROOK_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VELBROOK_FUZZERS ${name})
endfunction()

# velbrook_bench(NAME SOURCE LIBS...) builds one Google Benchmark program.
function(velbrook_bench name source)
  if(NOT VELBROOK_BENCH)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark)
  target_compile_options(${name} PRIVATE ${VELBROOK_WARNINGS})
endfunction()
