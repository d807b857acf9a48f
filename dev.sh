#!/usr/bin/env bash
# Set-up, build, run and test loomlink on Debian 12.
#   ./dev.sh run [flags]   install what is missing, build, start loomlink
#   ./dev.sh test          install what is missing, build, run the tests (Linux, then Windows under Wine)
#   ./dev.sh test-linux    only the Linux build's tests;  ./dev.sh test-windows  only loomlink.exe's, under Wine
#   ./dev.sh test-asan     the same tests under AddressSanitizer and UBSan (build-asan/)
#   ./dev.sh fuzz [secs]   the fuzz targets (clang, libFuzzer; build-fuzz/), each for secs (30) seconds
#   ./dev.sh build         build only
#   ./dev.sh windows       cross-build build-win/loomlink.exe (one file, no DLLs) and its .sha256
#   ./dev.sh release       dist/: the Debian package, the Windows zip and SHA256SUMS (same bytes per commit)
set -euo pipefail
cd "$(dirname "$0")"

packages=(build-essential cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev libssl-dev
          nlohmann-json3-dev libfmt-dev libspdlog-dev libgtest-dev libbenchmark-dev ca-certificates
          curl openssl iproute2 nginx-light g++-mingw-w64-x86-64 ccache xdg-utils chromium libpsl-dev publicsuffix
          libc-ares-dev dnsmasq-base)
# The dashboard tests run on node with npm; Debian's serve where none is installed.
command -v npm >/dev/null || packages+=(nodejs npm)

deps() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# playwright-core for the dashboard tests, at the version the lock file pins (it drives the system chromium).
e2e_deps() {
  local lock=tests/e2e/package-lock.json stamp=tests/e2e/node_modules/.package-lock.json
  [ -f "$stamp" ] && [ ! "$lock" -nt "$stamp" ] && return
  (cd tests/e2e && npm ci --no-audit --no-fund)
}

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  [ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@"
}

# ccache caches units built with the precompiled header too, and hits across clones and worktrees.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=$PWD

jobs=$(nproc)

# Runs a step and prints how long it took.
timed() {
  local start=$SECONDS
  "$@"
  echo "==== $1 took $((SECONDS - start)) s"
}

# loomlink.exe with mingw-w64 (POSIX threads), statically linked, with OpenSSL, libpsl and c-ares built
# for mingw from Debian's source packages once per version into a cache outside the tree. Measured here, the mingw
# compiler gains nothing from the precompiled header (a small unit took 2.5 times as long with it, a
# large one about as long), and without it ccache also hits across clones. -O2, not CMake's -O3.
windows() {
  packages=(g++-mingw-w64-x86-64-posix dpkg-dev python3 publicsuffix); deps
  local ossl psl cares
  ossl=$(cmake/windows/openssl.sh)
  psl=$(cmake/windows/libpsl.sh)
  cares=$(cmake/windows/c-ares.sh)
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build-win -G Ninja "${launcher[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/windows/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
    -DLOOMLINK_TESTS=OFF -DLOOMLINK_OPENSSL_ROOT="$ossl" -DLOOMLINK_PSL_DIR="$psl" -DLOOMLINK_CARES_DIR="$cares" >/dev/null
  cmake --build build-win -j "$jobs" --target loomlink
  (cd build-win && sha256sum loomlink.exe >loomlink.exe.sha256)
}

# The Linux build's tests (all but those of the Windows build).
linux_tests() {
  configure build -DCMAKE_BUILD_TYPE=Release; cmake --build build -j "$jobs"
  ctest --test-dir build --output-on-failure -j "$jobs" -LE wine
}

# loomlink.exe under Wine: the platform layer, and the program in the link lab.
windows_tests() {
  windows
  packages=(wine64); deps
  configure build -DCMAKE_BUILD_TYPE=Release; cmake --build build -j "$jobs" --target wine_lab_tests
  ctest --test-dir build --output-on-failure -L wine
}
case "${1:-}" in
  build)
    deps; e2e_deps; configure build -DCMAKE_BUILD_TYPE=Release; cmake --build build -j "$jobs" ;;
  run)
    shift; deps; configure build -DCMAKE_BUILD_TYPE=Release; cmake --build build -j "$jobs" --target loomlink
    exec ./build/loomlink "$@" ;;
  test)
    deps; e2e_deps; timed linux_tests; timed windows_tests ;;
  test-linux)
    deps; e2e_deps; linux_tests ;;
  test-windows)
    deps; windows_tests ;;
  test-asan)
    # Warnings are errors in the plain build; at -O1 with the sanitizers g++ 12 adds false ones of its own
    # (maybe-uninitialized inside boost::system::result, mismatched-new-delete on coroutine frames).
    deps; e2e_deps; configure build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DLOOMLINK_SANITIZE=ON -DLOOMLINK_BENCH=OFF -DLOOMLINK_WERROR=OFF
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE wine ;;
  fuzz)
    packages+=(clang libclang-rt-dev); deps
    [ -f build-fuzz/build.ninja ] || cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
      $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake --build build-fuzz -j "$jobs"
    fuzz/run.sh build-fuzz "${2:-30}" ;;
  wine-check)
    deps; packages=(wine64); deps; tests/wine/check.sh ;;
  windows)
    deps; windows ;;
  release)
    # Both programs built with the commit's time, then packed by packaging/release.sh.
    packages+=(zip); deps; SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}; export SOURCE_DATE_EPOCH
    configure build -DCMAKE_BUILD_TYPE=Release; cmake --build build -j "$jobs" --target loomlink
    windows; packaging/release.sh ;;
  *)
    sed -n '2,10p' "$0"; exit 2 ;;
esac
