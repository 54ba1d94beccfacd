# Shared helpers for module, test, fuzz and benchmark targets.

# Aggregate targets, so a configuration builds only what it runs:
#   talvek_concurrency_tests  every module's concurrency test executable (the ThreadSanitizer run)
#   talvek_fuzz_targets       every libFuzzer target
if(NOT TARGET talvek_concurrency_tests)
  add_custom_target(talvek_concurrency_tests)
  add_custom_target(talvek_fuzz_targets)
endif()

# The source and build paths of the test programs (tests/TestPaths.h), compiled once per build.
if(TALVEK_TESTS AND NOT TARGET talvek_test_paths)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/talvek_test_paths.cpp CONTENT
"extern \"C\" const char* talvek_test_source_dir() { return \"${PROJECT_SOURCE_DIR}\"; }
extern \"C\" const char* talvek_test_binary_dir() { return \"${PROJECT_BINARY_DIR}\"; }
")
  add_library(talvek_test_paths STATIC ${PROJECT_BINARY_DIR}/talvek_test_paths.cpp)
endif()

# talvek_tests(<prefix> [LIBS...]): the tests of one module, from every *_test.cpp in the calling folder.
#
# Each file compiles as an object library named <prefix>_<file> (so add_dependencies and target_* calls on
# that name keep working), and the objects link into one executable per module: <prefix>_tests, plus
# <prefix>_concurrency_tests for files named *concurrency_test.cpp. Linking and test discovery then happen
# once per module instead of once per file. A symlink <prefix>_<file> beside them points at the module
# executable, so a test that re-runs its own binary by that path (the *Inside suites) still finds it.
# TEST names must therefore be unique within a module, and helpers local to a file belong in an anonymous
# namespace (the link fails on a clash; scripts/check-test-odr.sh finds clashing inline definitions).
#
# Concurrency tests get the label "<prefix>_concurrency" (ctest -L takes a regex, so -L concurrency finds
# them); the others get "<prefix>".
function(talvek_tests prefix)
  if(NOT TALVEK_TESTS)
    return()
  endif()
  string(REPLACE "/" "_" tprefix ${prefix})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # Programs of the build that a test starts run under the same emulator as the test.
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(plain_objs)
  set(plain_names)
  set(conc_objs)
  set(conc_names)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    # TALVEK_LINUX_ONLY_TESTS names the files of the calling folder that need Linux-only facilities.
    if(WIN32 AND name IN_LIST TALVEK_LINUX_ONLY_TESTS)
      continue()
    endif()
    if(name MATCHES "concurrency")
      set(kind conc)
    elseif(TALVEK_CONCURRENCY_ONLY)
      continue()
    else()
      set(kind plain)
    endif()
    set(obj ${tprefix}_${name})
    add_library(${obj} OBJECT ${src})
    target_link_libraries(${obj} PRIVATE ${ARGN} GTest::gmock GTest::gtest Threads::Threads)
    target_compile_definitions(${obj} PRIVATE
      TALVEK_TEST_EMULATOR="${emulator}"
      TALVEK_NODE_MODULES="${TALVEK_NODE_MODULES}")
    target_compile_options(${obj} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/TestPaths.h)
    list(APPEND ${kind}_objs ${obj})
    list(APPEND ${kind}_names ${obj})
  endforeach()

  foreach(kind plain conc)
    if(NOT ${kind}_objs)
      continue()
    endif()
    if(kind STREQUAL "conc")
      set(exe ${tprefix}_concurrency_tests)
      set(label ${prefix}_concurrency)
      add_dependencies(talvek_concurrency_tests ${exe})
    else()
      set(exe ${tprefix}_tests)
      set(label ${prefix})
    endif()
    add_executable(${exe})
    # Server test helpers are compiled once (talvek_server_test_support); other modules' tests use them too.
    target_link_libraries(${exe} PRIVATE ${${kind}_objs} ${ARGN} talvek_test_paths
      $<TARGET_NAME_IF_EXISTS:talvek_server_test_support>
      GTest::gmock GTest::gtest_main Threads::Threads)
    foreach(n ${${kind}_names})
      add_custom_command(TARGET ${exe} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E create_symlink ${exe} ${CMAKE_CURRENT_BINARY_DIR}/${n}
        VERBATIM)
    endforeach()
    # Suites named *Inside run only when their outer test re-runs the binary inside a namespace it made.
    if(CMAKE_CROSSCOMPILING)
      # Under emulation every start costs; one test per executable runs all its cases in one start.
      add_test(NAME ${exe} COMMAND ${exe} --gtest_filter=-*Inside.*)
      set_tests_properties(${exe} PROPERTIES LABELS "${label}" TIMEOUT 900)
    else()
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 TEST_FILTER "-*Inside.*"
                           PROPERTIES LABELS "${label}" TIMEOUT 600)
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
  add_dependencies(talvek_fuzz_targets fuzz_${name})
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
