#!/usr/bin/env bash
# Set-up, build, run and test loomlink on Debian 12.
#   ./dev.sh run [flags]   install what is missing, build, start loomlink
#   ./dev.sh test          install what is missing, build, run the tests
#   ./dev.sh test-asan     the same tests under AddressSanitizer and UBSan (build-asan/)
#   ./dev.sh fuzz [secs]   the fuzz targets (clang, libFuzzer; build-fuzz/), each for secs (30) seconds
#   ./dev.sh build         build only
set -euo pipefail
cd "$(dirname "$0")"

packages=(build-essential cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev libssl-dev
          nlohmann-json3-dev libfmt-dev libspdlog-dev libgtest-dev libbenchmark-dev ca-certificates
          curl openssl iproute2 nginx-light g++-mingw-w64-x86-64 ccache xdg-utils chromium libpsl-dev publicsuffix)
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
case "${1:-}" in
  build)
    deps; e2e_deps; configure build -DCMAKE_BUILD_TYPE=Release; cmake --build build -j "$jobs" ;;
  run)
    shift; deps; configure build -DCMAKE_BUILD_TYPE=Release; cmake --build build -j "$jobs" --target loomlink
    exec ./build/loomlink "$@" ;;
  test)
    deps; e2e_deps; configure build -DCMAKE_BUILD_TYPE=Release; cmake --build build -j "$jobs"
    ctest --test-dir build --output-on-failure -j "$jobs"
    packages=(wine64); deps; tests/wine/check.sh ;;
  test-asan)
    # Warnings are errors in the plain build; at -O1 with the sanitizers g++ 12 adds false ones of its own
    # (maybe-uninitialized inside boost::system::result, mismatched-new-delete on coroutine frames).
    deps; e2e_deps; configure build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DLOOMLINK_SANITIZE=ON -DLOOMLINK_BENCH=OFF -DLOOMLINK_WERROR=OFF
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs" ;;
  fuzz)
    packages+=(clang libclang-rt-dev); deps
    [ -f build-fuzz/build.ninja ] || cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
      $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake --build build-fuzz -j "$jobs"
    fuzz/run.sh build-fuzz "${2:-30}" ;;
  wine-check)
    deps; packages=(wine64); deps; tests/wine/check.sh ;;
  windows-check)
    # Boost is header-only for these files; only its folder is added, not the host's other headers.
    deps; inc=$(mktemp -d); ln -s /usr/include/boost "$inc/boost"
    for f in src/platform/*_windows.cpp; do x86_64-w64-mingw32-g++ -std=c++20 -fsyntax-only -Isrc -isystem "$inc" "$f"; done
    rm -rf "$inc" ;;
  *)
    sed -n '2,8p' "$0"; exit 2 ;;
esac
