# Included by the cross toolchain files. talvek_cross_find_root(<mode> <pkg-config libdir> <root>...):
# libraries, headers and CMake packages are looked for below the target's roots, with <mode> ONLY there or
# BOTH (there, then on the host); programs always on the host, so host tools stay usable. pkg-config reads
# only the given folders.
macro(talvek_cross_find_root mode pkg_config_libdir)
  set(CMAKE_FIND_ROOT_PATH ${ARGN})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ${mode})
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ${mode})
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ${mode})
  set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_libdir}")
  set(ENV{PKG_CONFIG_PATH} "")
endmacro()
