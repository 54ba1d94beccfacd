#pragma once

// Where the sources and the build are, for tests that open fixtures or start programs of the build.
// The paths live in one generated file, not on every test's compile line, so a clone at another path
// still finds its test objects in the compiler cache.
extern "C" const char* talvek_test_source_dir();
extern "C" const char* talvek_test_binary_dir();

#define TALVEK_SOURCE_DIR (talvek_test_source_dir())
#define TALVEK_BINARY_DIR (talvek_test_binary_dir())
