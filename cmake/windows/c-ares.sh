#!/usr/bin/env bash
# Builds a static c-ares for mingw-w64 from Debian's own source package (the same version Linux
# builds link through libc-ares-dev), once per version, into a cache folder outside the tree, and
# prints that folder (include/, lib/). Link it with -DCARES_STATICLIB (in the header's users) and
# -lws2_32 -liphlpapi -ladvapi32.
# Needs the deb-src entries of this release (cmake/windows/openssl.sh adds them) and cmake.
set -euo pipefail

cache=${XDG_CACHE_HOME:-$HOME/.cache}/loomlink
here=$(cd "$(dirname "$0")" && pwd)

version=$(dpkg-query -W -f='${Version}' libc-ares-dev 2>/dev/null || true)
[ -n "$version" ] || version=$(apt-cache showsrc c-ares | awk '/^Version:/ {print $2}' | sort -V -r | head -n1)
[ -n "$version" ] || { echo "no c-ares source package in the apt sources" >&2; exit 1; }
prefix=$cache/c-ares-mingw64-$version
[ -f "$prefix/.done" ] && { echo "$prefix"; exit 0; }

mkdir -p "$cache"
work=$(mktemp -d "$cache/c-ares-build.XXXXXX")
chmod 755 "$work"  # apt's download user writes here
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get source -q --download-only "c-ares=$version" >&2
dpkg-source -x c-ares_*.dsc src >&2

# Debian's fix for CVE-2023-31130 names INADDRSZ, which only the POSIX headers define.
cmake -S src -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="-DINADDRSZ=4" \
  -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
  -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON -DCMAKE_INSTALL_PREFIX="$work/out" >&2
cmake --build build -j "$(nproc)" >&2
cmake --install build >&2
rm -rf "$prefix"
mv "$work/out" "$prefix"
touch "$prefix/.done"
echo "$prefix"
