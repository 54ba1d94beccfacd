# Cross build for Windows x86-64 with Debian's MinGW-w64 posix-thread compiler (std::thread and std::mutex
# need the posix variant). Libraries come from MinGW's own root (zlib) and from the prefix that
# scripts/build-windows-deps.sh fills (zstd, snappy, libcrypto, curl); TALVEK_WIN_DEPS names it.
# scripts/build-windows.sh uses this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

if(NOT TALVEK_WIN_DEPS AND DEFINED ENV{TALVEK_WIN_DEPS})
  set(TALVEK_WIN_DEPS "$ENV{TALVEK_WIN_DEPS}")
endif()
if(NOT TALVEK_WIN_DEPS)
  set(TALVEK_WIN_DEPS "$ENV{HOME}/.cache/talvek-win-deps/prefix")
endif()
# Try-compiles run in their own project; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVEK_WIN_DEPS)

# Look only at Windows libraries and headers; host programs stay usable.
include(${CMAKE_CURRENT_LIST_DIR}/CrossFindRoot.cmake)
talvek_cross_find_root(ONLY "${TALVEK_WIN_DEPS}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig"
                       /usr/x86_64-w64-mingw32 "${TALVEK_WIN_DEPS}")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained main.exe: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's wine64 package keeps its programs out of PATH (the "wine" package adds the wrappers).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# MinGW's zlib package has both an import library and an archive; -static wants the archive.
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "")
# libcrypto as an archive needs the Windows libraries it calls.
set(OPENSSL_USE_STATIC_LIBS TRUE)
