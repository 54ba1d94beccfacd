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

# Files compiled together in one unit. A test file spends about half its compile time on the same gtest,
# nlohmann and Boost headers and their instantiations, a library file much of it on the module's own
# headers; compiled together they take a third to a half of the time. 1 compiles every file alone.
set(TALVEK_UNITY_SIZE 8 CACHE STRING
  "Source files of a library or a module's tests compiled together (1: each alone; always 1 on Windows)")
# Not on Windows: <windows.h> defines macros (OPTIONAL, ERROR, min, max) that would reach the files after it
# in a unit.
if(WIN32)
  set(talvek_unity_size 1)
else()
  set(talvek_unity_size ${TALVEK_UNITY_SIZE})
endif()

# talvek_units(<out-var> <unit-dir> <sources...>): the sources grouped, in the given order, into generated
# files of TALVEK_UNITY_SIZE each that include them by paths relative to <unit-dir> (so that a clone
# elsewhere with the same layout still hits the compiler cache). Files named (without extension) in
# TALVEK_SEPARATE_UNITS stay alone, as does a group of one.
function(talvek_units out unitdir)
  set(units)
  set(group)
  list(LENGTH ARGN count)
  set(index 0)
  foreach(src ${ARGN})
    get_filename_component(name ${src} NAME_WE)
    math(EXPR index "${index} + 1")
    if(name IN_LIST TALVEK_SEPARATE_UNITS)
      list(APPEND units ${src})
    else()
      list(APPEND group ${src})
    endif()
    list(LENGTH group size)
    if(size GREATER 0 AND (size EQUAL talvek_unity_size OR index EQUAL count))
      if(size EQUAL 1)
        list(APPEND units ${group})
      else()
        list(LENGTH units n)
        set(content "")
        foreach(g ${group})
          file(RELATIVE_PATH rel ${unitdir} ${g})
          string(APPEND content "#include \"${rel}\"\n")
        endforeach()
        file(CONFIGURE OUTPUT ${unitdir}/unit_${n}.cpp CONTENT "${content}")
        list(APPEND units ${unitdir}/unit_${n}.cpp)
      endif()
      set(group)
    endif()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# talvek_unity_libraries(<dir>...): the C++ sources of every library defined in those folders compiled in
# units (helpers local to a file must not clash with another file's of the same library).
function(talvek_unity_libraries)
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
        continue()
      endif()
      get_target_property(srcs ${t} SOURCES)
      get_target_property(tdir ${t} SOURCE_DIR)
      set(cpp)
      set(other)
      foreach(src ${srcs})
        if(NOT IS_ABSOLUTE ${src})
          set(src ${tdir}/${src})
        endif()
        string(FIND "${src}" "${PROJECT_SOURCE_DIR}/" at)
        if(src MATCHES "\\.cpp$" AND at EQUAL 0)
          list(APPEND cpp ${src})
        else()
          list(APPEND other ${src})
        endif()
      endforeach()
      talvek_units(units ${PROJECT_BINARY_DIR}/units/${t} ${cpp})
      set_property(TARGET ${t} PROPERTY SOURCES ${units} ${other})
      # A type in a file's anonymous namespace is, to GCC, a header's when the file is included.
      target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endforeach()
  endforeach()
endfunction()

# talvek_tests(<prefix> [LIBS...]): the tests of one module, from every *_test.cpp in the calling folder.
#
# The files link into one executable per module: <prefix>_tests, plus <prefix>_concurrency_tests for files
# named *concurrency_test.cpp; their objects are the library <exe>_objects. Files are compiled in units of
# TALVEK_UNITY_SIZE, in name order, except those named in TALVEK_SEPARATE_TESTS; so helpers local to a file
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

    set(TALVEK_SEPARATE_UNITS ${TALVEK_SEPARATE_TESTS})
    talvek_units(units ${CMAKE_CURRENT_BINARY_DIR}/${exe}_units ${${kind}_srcs})
    add_library(${exe}_objects OBJECT ${units})
    target_link_libraries(${exe}_objects PRIVATE ${ARGN} GTest::gmock GTest::gtest Threads::Threads)
    target_compile_definitions(${exe}_objects PRIVATE
      TALVEK_TEST_EMULATOR="${emulator}"
      TALVEK_NODE_MODULES="${TALVEK_NODE_MODULES}")
    # A fixture in a file's anonymous namespace is, to GCC, a header's when the file is included.
    target_compile_options(${exe}_objects PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/TestPaths.h
      $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage> ${TALVEK_TEST_OPT})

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
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
