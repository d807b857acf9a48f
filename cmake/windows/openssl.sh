#!/usr/bin/env bash
# Builds static OpenSSL 3 libraries for mingw-w64 from Debian's own source package, once per
# version, into a cache folder outside the tree, and prints that folder (include/, lib/).
# The first run adds the deb-src entries for this release (root or sudo).
set -euo pipefail

cache=${XDG_CACHE_HOME:-$HOME/.cache}/loomlink
mkdir -p "$cache"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# Source entries mirroring this release's binary ones, added once.
if ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Version: 3\.'; then
  list=/etc/apt/sources.list.d/loomlink-deb-src.sources
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ "$f" = "$list" ] && continue
      sed -E 's/^Types:.*$/Types: deb-src/' "$f"; echo
    done | $sudo tee "$list" >/dev/null
  else
    list=/etc/apt/sources.list.d/loomlink-deb-src.list
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee "$list" >/dev/null
  fi
  $sudo apt-get update -q >&2
fi

# Newest first; a mirror may list a version whose files it no longer serves, so the next one is tried.
versions=$(apt-cache showsrc openssl | awk '/^Version: 3\./ {print $2}' | sort -V -r -u)
[ -n "$versions" ] || { echo "no OpenSSL 3 source package in the apt sources" >&2; exit 1; }
for version in $versions; do
  [ -f "$cache/openssl-mingw64-$version/.done" ] && { echo "$cache/openssl-mingw64-$version"; exit 0; }
done

work=$(mktemp -d "$cache/openssl-build.XXXXXX")
chmod 755 "$work"  # apt's download user writes here
trap 'rm -rf "$work"' EXIT
cd "$work"
fetched=""
for version in $versions; do
  if apt-get source -q --download-only "openssl=$version" >&2; then fetched=$version; break; fi
  rm -f openssl_*
done
[ -n "$fetched" ] || { echo "no OpenSSL source package could be fetched" >&2; exit 1; }
dpkg-source -x openssl_*.dsc src >&2
cd src
# The "built on" date compiled in is the source package's, so every build of one version is the same.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
export SOURCE_DATE_EPOCH
./Configure mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- >&2
make -j "$(nproc)" build_libs >&2
mkdir -p "$work/out/include" "$work/out/lib"
cp -r include/openssl "$work/out/include/"
cp libssl.a libcrypto.a "$work/out/lib/"
prefix=$cache/openssl-mingw64-$fetched
rm -rf "$prefix"
mv "$work/out" "$prefix"
touch "$prefix/.done"
echo "$prefix"
