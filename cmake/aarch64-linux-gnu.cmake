# Cross build for Linux ARM64 with Debian's cross toolchain (crossbuild-essential-arm64) against the
# multiarch :arm64 -dev packages in /usr/lib/aarch64-linux-gnu. scripts/build-arm64.sh uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Look only at arm64 libraries and CMake packages; host programs stay usable.
include(${CMAKE_CURRENT_LIST_DIR}/CrossFindRoot.cmake)
talvek_cross_find_root(BOTH "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig" /usr/aarch64-linux-gnu)

# Test programs run under user-mode emulation. Their library root is the multiarch :arm64 runtime
# (libc6:arm64 puts the loader in /lib): the cross toolchain's own glibc copy in /usr/aarch64-linux-gnu is
# an older build, and mixed with the :arm64 libraries a program's threads hang.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L /)
