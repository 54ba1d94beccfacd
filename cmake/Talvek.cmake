# Shared helpers for module, test, fuzz and benchmark targets.

# Aggregate targets, so a configuration builds only what it runs:
#   talvek_concurrency_tests  every module's concurrency test executable (the ThreadSanitizer run)
#   talvek_fuzz_targets       every libFuzzer target
add_custom_target(talvek_concurrency_tests)
add_custom_target(talvek_fuzz_targets)

# The targets a configuration may leave out: the plain test executables (<prefix>_tests), and the device
# simulator program (not in the fuzz and concurrency-only builds). Code that names them asks these, never
# whether the target exists, so that a missing module fails the configure.
if(TALVEK_TESTS AND NOT TALVEK_CONCURRENCY_ONLY)
  set(TALVEK_PLAIN_TESTS ON)
else()
  set(TALVEK_PLAIN_TESTS OFF)
endif()
if(NOT TALVEK_FUZZ AND NOT TALVEK_CONCURRENCY_ONLY)
  set(TALVEK_DEVSIM_PROGRAM ON)
else()
  set(TALVEK_DEVSIM_PROGRAM OFF)
endif()

# The source and build paths of the test programs (tests/TestPaths.h), compiled once per build.
if(TALVEK_TESTS)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/talvek_test_paths.cpp CONTENT
"extern \"C\" const char* talvek_test_source_dir() { return \"${PROJECT_SOURCE_DIR}\"; }
extern \"C\" const char* talvek_test_binary_dir() { return \"${PROJECT_BINARY_DIR}\"; }
")
  add_library(talvek_test_paths STATIC ${PROJECT_BINARY_DIR}/talvek_test_paths.cpp)
endif()

# Files compiled together in one unit (CMake's unity build). A test file spends about half its compile time
# on the same gtest, nlohmann and Boost headers and their instantiations, a library file much of it on the
# module's own headers; compiled together they take a third to a half of the time. 1 compiles every file
# alone.
set(TALVEK_UNITY_SIZE 8 CACHE STRING
  "Source files of a library or a module's tests compiled together (1 or OFF: each alone; always 1 on Windows)")
if(TALVEK_UNITY_SIZE AND NOT TALVEK_UNITY_SIZE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TALVEK_UNITY_SIZE is '${TALVEK_UNITY_SIZE}': a number of files, or OFF")
endif()
# Not on Windows: <windows.h> defines macros (OPTIONAL, ERROR, min, max) that would reach the files after it
# in a unit. CMAKE_UNITY_BUILD=OFF turns units off as well.
if(WIN32 OR NOT TALVEK_UNITY_SIZE OR (DEFINED CMAKE_UNITY_BUILD AND NOT CMAKE_UNITY_BUILD))
  set(talvek_unity_size 1)
else()
  set(talvek_unity_size ${TALVEK_UNITY_SIZE})
endif()

# talvek_unity(<target>): the target's sources compiled TALVEK_UNITY_SIZE to a unit, in the order they were
# given; sources marked SKIP_UNITY_BUILD_INCLUSION stay alone, as does a group of one. Helpers local to a
# file must not clash with another file's of the same target.
function(talvek_unity target)
  # A type in a file's anonymous namespace is, to GCC, a header's when the file is included.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(talvek_unity_size LESS 2)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(grouped)
  foreach(src ${srcs})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${dir}/${src})
    endif()
    get_source_file_property(skip ${src} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(src MATCHES "\\.cpp$" AND NOT skip)
      list(APPEND grouped ${src})
    endif()
  endforeach()
  # Before CMake 4.0 a unit includes its files by absolute paths, which a clone elsewhere cannot reuse from
  # the compiler cache; a file compiled as itself can be.
  list(LENGTH grouped count)
  math(EXPR rest "${count} % ${talvek_unity_size}")
  if(rest EQUAL 1)
    list(GET grouped -1 last)
    set_source_files_properties(${last} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(count GREATER 1)
    # Relocatable units (CMake 4.0 on) include their files by relative paths; older CMake ignores it.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${talvek_unity_size} UNITY_BUILD_RELOCATABLE ON)
  endif()
endfunction()

# talvek_unity_libraries(<dir>...): every library defined in those folders compiled in units.
function(talvek_unity_libraries)
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
        talvek_unity(${t})
      endif()
    endforeach()
  endforeach()
endfunction()

# talvek_tests(<prefix> [LIBS...]): the tests of one module, from every *_test.cpp in the calling folder.
#
# The files link into one executable per module: <prefix>_tests, plus <prefix>_concurrency_tests for files
# named *concurrency_test.cpp; their objects are the library <exe>_objects. Files are compiled in units of
# TALVEK_UNITY_SIZE, in name order, except those named (without extension) in TALVEK_SEPARATE_TESTS, which
# stay alone; so helpers local to a file
# must have names no other file of the module gives a different meaning (the compile fails on a clash), TEST
# names must be unique within a module, and scripts/check-test-odr.sh finds clashing inline definitions
# between groups.
#
# Concurrency tests get the label "<prefix>_concurrency" (ctest -L takes a regex, so -L concurrency finds
# them); the others get "<prefix>".
function(talvek_tests prefix)
  if(NOT TALVEK_TESTS)
    return()
  endif()
  string(REPLACE "/" "_" tprefix ${prefix})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(SORT srcs)
  # Programs of the build that a test starts run under the same emulator as the test.
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(plain_srcs)
  set(conc_srcs)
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
    list(APPEND ${kind}_srcs ${src})
    if(name IN_LIST TALVEK_SEPARATE_TESTS)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()

  foreach(kind plain conc)
    if(NOT ${kind}_srcs)
      continue()
    endif()
    if(kind STREQUAL "conc")
      set(exe ${tprefix}_concurrency_tests)
      set(label ${prefix}_concurrency)
    else()
      set(exe ${tprefix}_tests)
      set(label ${prefix})
    endif()

    add_library(${exe}_objects OBJECT ${${kind}_srcs})
    talvek_unity(${exe}_objects)
    target_link_libraries(${exe}_objects PRIVATE ${ARGN} GTest::gmock GTest::gtest Threads::Threads)
    target_compile_definitions(${exe}_objects PRIVATE
      TALVEK_TEST_EMULATOR="${emulator}"
      TALVEK_NODE_MODULES="${TALVEK_NODE_MODULES}")
    target_compile_options(${exe}_objects PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/TestPaths.h
      ${TALVEK_TEST_OPT})

    add_executable(${exe})
    if(kind STREQUAL "conc")
      add_dependencies(talvek_concurrency_tests ${exe})
    endif()
    # Server test helpers are compiled once (talvek_server_test_support); other modules' tests use them too.
    target_link_libraries(${exe} PRIVATE ${exe}_objects ${ARGN} talvek_test_paths
      talvek_server_test_support
      GTest::gmock GTest::gtest_main Threads::Threads)
    # Suites named *Inside run only when their outer test re-runs the binary inside a namespace it made.
    if(CMAKE_CROSSCOMPILING)
      # Under emulation every start costs; one test per executable runs all its cases in one start, but the
      # suites listed in ${exe}_apart (long waits) get a start each, so that they run beside the rest.
      set(others "")
      foreach(suite ${${exe}_apart})
        add_test(NAME ${exe}_${suite} COMMAND ${exe} --gtest_filter=${suite}.*)
        set_tests_properties(${exe}_${suite} PROPERTIES LABELS "${label}" TIMEOUT 900)
        string(APPEND others ":${suite}.*")
      endforeach()
      # ${exe}_shards (default 1) splits the rest into that many starts with gtest's own sharding.
      set(shards 1)
      if(DEFINED ${exe}_shards)
        set(shards ${${exe}_shards})
      endif()
      if(shards GREATER 1)
        math(EXPR last "${shards} - 1")
        foreach(i RANGE ${last})
          add_test(NAME ${exe}_shard${i} COMMAND ${exe} --gtest_filter=-*Inside.*${others})
          set_tests_properties(${exe}_shard${i} PROPERTIES LABELS "${label}" TIMEOUT 900
            ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
        endforeach()
      else()
        add_test(NAME ${exe} COMMAND ${exe} --gtest_filter=-*Inside.*${others})
        set_tests_properties(${exe} PROPERTIES LABELS "${label}" TIMEOUT 900)
      endif()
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
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE ${ARGN} Threads::Threads)
  # The helpers every benchmark shares.
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
