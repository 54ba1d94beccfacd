#!/usr/bin/env bash
# Cross-builds for Windows x86-64 the libraries Debian does not ship for MinGW: zstd, snappy, OpenSSL's
# libcrypto and curl on Windows' own TLS (Schannel). Sources are Debian's source packages at pinned
# versions (apt-get source, with a deb-src entry this script keeps in its own sources file). Everything is
# cached outside the clone (TALVEK_WIN_DEPS_CACHE, default ~/.cache/talvek-win-deps); a package whose
# pinned version is already installed in the prefix is not rebuilt. JOBS sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-windows-deps.sh

cache=${TALVEK_WIN_DEPS_CACHE:-$HOME/.cache/talvek-win-deps}
prefix=$cache/prefix
jobs=${JOBS:-3}
host=x86_64-w64-mingw32

# source package, pinned version
pins=(
  "libzstd 1.5.4+dfsg2-5"
  "snappy 1.1.9-3"
  "openssl 3.0.20-1~deb12u2"
  "curl 7.88.1-10+deb12u15"
)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
src_list=/etc/apt/sources.list.d/talvek-win-deps-src.sources
ensure_deb_src() {
  [ -n "${deb_src_ready:-}" ] && return
  if [ ! -f "$src_list" ]; then
    $SUDO tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO apt-get update -qq
  fi
  deb_src_ready=1
}

mkdir -p "$cache/src" "$prefix/stamps"
toolchain=$root/cmake/x86_64-w64-mingw32.cmake
cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTALVEK_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

# Unpacks a source package once; prints its directory.
fetch() {
  local pkg=$1 ver=$2 upstream dir
  upstream=${ver#*:}; upstream=${upstream%-*}
  dir=$cache/src/$pkg-$ver
  if [ ! -f "$dir/.unpacked" ]; then
    ensure_deb_src
    rm -rf "$dir" "$cache/src/tmp-$pkg"
    mkdir -p "$cache/src/tmp-$pkg"
    (cd "$cache/src/tmp-$pkg" && apt-get source -qq --only-source "$pkg=$ver" >&2)
    mv "$cache/src/tmp-$pkg/$pkg-$upstream" "$dir"
    rm -rf "$cache/src/tmp-$pkg"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

build_libzstd() {
  local dir=$1
  cmake -S "$dir/build/cmake" -B "$dir/build-win" "${cmake_cross[@]}" \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF >/dev/null
  cmake --build "$dir/build-win" -j "$jobs"
  cmake --install "$dir/build-win" >/dev/null
}

build_snappy() {
  local dir=$1
  cmake -S "$dir" -B "$dir/build-win" "${cmake_cross[@]}" \
    -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF -Wno-dev >/dev/null
  # Debian's build adds a second target with the same archive name; only the static one is wanted.
  cmake --build "$dir/build-win" -j "$jobs" --target snappy-static
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$dir/build-win/libsnappy.a" "$prefix/lib/"
  cp "$dir/snappy.h" "$dir/snappy-c.h" "$dir/snappy-sinksource.h" "$dir/build-win/snappy-stubs-public.h" \
    "$prefix/include/"
}

build_openssl() {
  local dir=$1
  (
    cd "$dir"
    [ -f Makefile ] && make clean >/dev/null 2>&1 || true
    # Only the libraries are built and only headers and archives installed: no tests, no programs, no docs.
    # The Windows program takes from libcrypto only SHA-256, HMAC, PBKDF2 and the random generator (its
    # HTTPS is Schannel's): TLS and the other algorithms are left out (a fifth less to compile).
    CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
      ./Configure mingw64 no-shared no-tests no-module no-engine no-legacy no-async no-ui-console \
      no-ssl no-tls no-dtls no-sock no-dgram no-srtp no-ocsp no-ct no-cms no-ts no-comp no-srp no-psk \
      no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-poly1305 no-cmac no-des no-dh no-dsa no-ec \
      no-ec2m no-idea no-md4 no-mdc2 no-ocb no-rc2 no-rc4 no-rmd160 no-scrypt no-seed no-siphash no-siv \
      no-sm2 no-sm3 no-sm4 no-whirlpool --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" >/dev/null
    make -j "$jobs" build_libs >/dev/null
    make install_dev >/dev/null
  )
}

build_curl() {
  local dir=$1
  cmake -S "$dir" -B "$dir/build-win" "${cmake_cross[@]}" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_DISABLE_LDAP=ON -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_STATICLIB=ON >/dev/null
  cmake --build "$dir/build-win" -j "$jobs"
  cmake --install "$dir/build-win" >/dev/null
}

# GoogleTest for the Windows test programs, from the sources libgtest-dev ships.
build_googletest() {
  cmake -S /usr/src/googletest -B "$cache/src/googletest-win" "${cmake_cross[@]}" -Dgtest_disable_pthreads=OFF \
    -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$cache/src/googletest-win" -j "$jobs"
  cmake --install "$cache/src/googletest-win" >/dev/null
}

for pin in "${pins[@]}"; do
  read -r pkg ver <<<"$pin"
  stamp=$prefix/stamps/$pkg
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$ver" ]; then
    continue
  fi
  echo "== $pkg $ver"
  dir=$(fetch "$pkg" "$ver")
  "build_$pkg" "$dir"
  echo "$ver" >"$stamp"
done
gtest_ver=$(dpkg-query -W -f='${Version}\n' libgtest-dev | head -n1)
if [ "$(cat "$prefix/stamps/googletest" 2>/dev/null)" != "$gtest_ver" ]; then
  echo "== googletest $gtest_ver"
  build_googletest
  echo "$gtest_ver" >"$prefix/stamps/googletest"
fi

# Boost.Asio/Beast and nlohmann JSON are header-only: the Linux packages' headers serve MinGW as well.
# They are reached through this prefix so that the cross build never puts /usr/include on its path.
mkdir -p "$prefix/include" "$prefix/share/cmake"
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
rm -rf "$prefix/share/cmake/nlohmann_json"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"

echo "Windows libraries in $prefix"
