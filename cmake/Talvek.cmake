# Shared helpers for module, test, fuzz and benchmark targets.

# talvek_tests(<prefix> [LIBS...]): one test executable per *_test.cpp in the calling folder.
# Files named *concurrency_test.cpp get the "concurrency" label (the ThreadSanitizer run takes only those).
function(talvek_tests prefix)
  if(NOT TALVEK_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # Programs of the build that a test starts run under the same emulator as the test (tests/Emulator.h).
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    # One label only: gtest_discover_tests cannot pass a list. ctest -L takes a regex, so
    # "<prefix>_concurrency" is found by -L concurrency.
    set(labels ${prefix})
    if(name MATCHES "concurrency")
      set(labels ${prefix}_concurrency)
    elseif(TALVEK_CONCURRENCY_ONLY)
      continue()
    endif()
    set(target ${prefix}_${name})
    string(REPLACE "/" "_" target ${target})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      TALVEK_TEST_EMULATOR="${emulator}"
      TALVEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TALVEK_BINARY_DIR="${PROJECT_BINARY_DIR}"
      TALVEK_NODE_MODULES="${TALVEK_NODE_MODULES}")
    # Suites named *Inside run only when their outer test re-runs the binary inside a namespace it made.
    if(CMAKE_CROSSCOMPILING)
      # Under emulation every start costs; one test per executable runs all its cases in one start.
      add_test(NAME ${target} COMMAND ${target} --gtest_filter=-*Inside.*)
      set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 900)
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 TEST_FILTER "-*Inside.*"
                           PROPERTIES LABELS "${labels}" TIMEOUT 600)
    endif()
  endforeach()
endfunction()

# talvek_fuzz(<name> <source> [LIBS...]): a libFuzzer target, built only with TALVEK_FUZZ (clang).
function(talvek_fuzz name src)
  if(NOT TALVEK_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN} Threads::Threads)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()

# talvek_bench(<name> <source> [LIBS...]): a benchmark program in <build>/bench, run by hand.
function(talvek_bench name src)
  if(NOT TALVEK_BENCH OR TALVEK_FUZZ OR TALVEK_CONCURRENCY_ONLY)
    return()
  endif()
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE ${ARGN} Threads::Threads)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
