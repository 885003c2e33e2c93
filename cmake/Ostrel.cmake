# ostrel_library(<name> [DEPS libs...] [TEST_DEPS libs...] [BENCH_DEPS libs...])
#
# Builds libs/<name>: src/*.cpp into the library (header-only when there are
# none), tests/*.cpp into <name>_tests, each bench/*.cpp into its own
# benchmark executable and, with OSTREL_FUZZ, each fuzz/*.cpp into a fuzzer.
function(ostrel_library name)
  cmake_parse_arguments(arg "" "" "DEPS;TEST_DEPS;BENCH_DEPS;FUZZ_DEPS" ${ARGN})
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/src/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${dir}/include" PRIVATE "${dir}/src")
    target_link_libraries(${name} PUBLIC ${arg_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${dir}/include")
    target_link_libraries(${name} INTERFACE ${arg_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
  if(OSTREL_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE "${dir}/tests" "${dir}/src")
    target_link_libraries(${name}_tests PRIVATE ${name} ${arg_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      OSTREL_TESTDATA="${OSTREL_TESTDATA}"
      OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      OSTREL_TEST_FIXTURES="${dir}/tests/fixtures")
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
  endif()

  file(GLOB benches CONFIGURE_DEPENDS "${dir}/bench/*.cpp")
  if(OSTREL_BENCH AND benches)
    foreach(bench IN LISTS benches)
      get_filename_component(stem "${bench}" NAME_WE)
      add_executable(${stem} "${bench}")
      target_include_directories(${stem} PRIVATE "${dir}/bench" "${dir}/src")
      target_link_libraries(${stem} PRIVATE ${name} ${arg_BENCH_DEPS} benchmark::benchmark)
      target_compile_definitions(${stem} PRIVATE
        OSTREL_TESTDATA="${OSTREL_TESTDATA}" OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    endforeach()
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS "${dir}/fuzz/*.cpp")
  if(OSTREL_FUZZ AND fuzzers)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(stem "${fuzzer}" NAME_WE)
      add_executable(${stem} "${fuzzer}")
      target_include_directories(${stem} PRIVATE "${dir}/src")
      target_link_libraries(${stem} PRIVATE ${name} ${arg_FUZZ_DEPS})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()
endfunction()
