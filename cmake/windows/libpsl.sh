#!/usr/bin/env bash
# Builds a static libpsl for mingw-w64 from Debian's own source package, with the suffix list of
# Debian's publicsuffix package compiled in (no runtime IDN library, no list file to ship), once per
# pair of versions, into a cache folder outside the tree, and prints that folder (include/, lib/).
# Link it with -DPSL_STATIC (in the header's users) and -lws2_32.
# Needs the deb-src entries of this release (cmake/windows/openssl.sh adds them), python3 and the
# publicsuffix package.
set -euo pipefail

cache=${XDG_CACHE_HOME:-$HOME/.cache}/loomlink
list=/usr/share/publicsuffix/public_suffix_list.dat
cross=${CROSS_PREFIX:-x86_64-w64-mingw32-}
[ -f "$list" ] || { echo "no $list: install the publicsuffix package" >&2; exit 1; }
listVersion=$(dpkg-query -W -f='${Version}' publicsuffix)

# The source of the libpsl that Linux builds link (libpsl-dev), so both builds run the same code.
version=$(dpkg-query -W -f='${Version}' libpsl-dev 2>/dev/null || true)
[ -n "$version" ] || version=$(apt-cache showsrc libpsl | awk '/^Version:/ {print $2}' | sort -V -r | head -n1)
[ -n "$version" ] || { echo "no libpsl source package in the apt sources" >&2; exit 1; }
prefix=$cache/libpsl-mingw64-$version-list-$listVersion
[ -f "$prefix/.done" ] && { echo "$prefix"; exit 0; }

mkdir -p "$cache"
work=$(mktemp -d "$cache/libpsl-build.XXXXXX")
chmod 755 "$work"  # apt's download user writes here
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get source -q --download-only "libpsl=$version" >&2
dpkg-source -x libpsl_*.dsc src >&2
cd src
upstream=$(cat version.txt 2>/dev/null || echo "${version%%-*}")
IFS=. read -r major minor patch <<<"$upstream"

# What meson would generate: the public header with its version, a config.h for a build with the
# list compiled in and no IDN library, and the list as a DAFSA (the tool also adds the punycode
# form of every internationalised rule).
printf -v number '0x%02x%02x%02x' "$major" "$minor" "$patch"
sed -e "s/@LIBPSL_VERSION@/$upstream/" -e "s/@LIBPSL_VERSION_MAJOR@/$major/" \
    -e "s/@LIBPSL_VERSION_MINOR@/$minor/" -e "s/@LIBPSL_VERSION_PATCH@/$patch/" \
    -e "s/@LIBPSL_VERSION_NUMBER@/$number/" include/libpsl.h.in >include/libpsl.h
cat >config.h <<CONFIG
#define PACKAGE_VERSION "$upstream"
#define ENABLE_BUILTIN 1
#define HAVE_STDINT_H 1
CONFIG
python3 src/psl-make-dafsa --output-format=cxx+ "$list" src/suffixes_dafsa.h >&2

mkdir -p "$work/out/include" "$work/out/lib"
for f in psl lookup_string_in_fixed_set; do
  "${cross}gcc" -O2 -DHAVE_CONFIG_H -DBUILDING_PSL -DPSL_STATIC -DPSL_DISTFILE='""' -I. -Iinclude -Isrc \
    -c "src/$f.c" -o "$work/$f.o"
done
"${cross}ar" rcs "$work/out/lib/libpsl.a" "$work/psl.o" "$work/lookup_string_in_fixed_set.o"
cp include/libpsl.h "$work/out/include/"
rm -rf "$prefix"
mv "$work/out" "$prefix"
touch "$prefix/.done"
echo "$prefix"
