#!/usr/bin/env bash
# Packs the release into dist/ from build/loomlink and build-win/loomlink.exe (./dev.sh release builds
# both first, with SOURCE_DATE_EPOCH set to the commit's time):
#   loomlink_<version>_amd64.deb, loomlink-<version>-windows-x64.zip and SHA256SUMS.
# Every file is written with fixed owners, modes and times, in a fixed order, so that one commit packs
# to the same bytes on every machine.
set -euo pipefail
cd "$(dirname "$0")/.."

: "${SOURCE_DATE_EPOCH:?set it to the commit time (./dev.sh release does)}"
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
umask 022

# The one version: the project version that CMake generated into the binary's version.h.
version=$(sed -n 's/.*kVersion = "\(.*\)";/\1/p' build/generated/version.h)
winVersion=$(sed -n 's/.*kVersion = "\(.*\)";/\1/p' build-win/generated/version.h)
[ -n "$version" ] && [ "$version" = "$winVersion" ] || {
  echo "release: build/ ($version) and build-win/ ($winVersion) disagree on the version" >&2; exit 1; }

maintainer="Loom-Link maintainers <maintainers@users.noreply.c-seed-825f6377.example>"
deb=loomlink_${version}_amd64.deb
zipName=loomlink-${version}-windows-x64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf dist
mkdir -p dist

# Files in the order given, with the commit's time.
stamp() { find "$@" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +; }
date=$(date --date="@$SOURCE_DATE_EPOCH" +%Y-%m-%d)

# ---- The Debian package ----
root=$work/deb
install -d "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" "$root/usr/share/applications" \
  "$root/usr/share/doc/loomlink"
install -m 755 build/loomlink "$root/usr/bin/loomlink"
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/loomlink"
sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$date/g" packaging/loomlink.1 | gzip -9n >"$root/usr/share/man/man1/loomlink.1.gz"
install -m 644 packaging/loomlink.desktop "$root/usr/share/applications/loomlink.desktop"
install -m 644 packaging/copyright "$root/usr/share/doc/loomlink/copyright"
{
  printf 'loomlink (%s) unstable; urgency=medium\n\n  * Release %s.\n\n' "$version" "$version"
  printf ' -- %s  %s\n' "$maintainer" \
    "$(date --date="@$SOURCE_DATE_EPOCH" -R)"
} | gzip -9n >"$root/usr/share/doc/loomlink/changelog.gz"

# The libraries the program links, with the versions Debian's symbol files ask for.
mkdir -p "$work/shlibs/debian"
printf 'Source: loomlink\n\nPackage: loomlink\nArchitecture: amd64\n' >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/loomlink" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "release: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

# As dpkg-gencontrol counts: each file in KiB rounded up, each folder 1 (not du, whose folder sizes
# depend on the file system).
installedSize=$(cd "$root" && find usr -printf '%y %s\n' | awk '{s += $1 == "f" ? int(($2 + 1023) / 1024) : 1} END {print s}')
cat >"$root/DEBIAN/control" <<CONTROL
Package: loomlink
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $installedSize
Depends: $depends
Recommends: xdg-utils
Section: net
Priority: optional
Description: combine several internet connections into one
 loomlink finds the computer's network adapters (Ethernet, Wi-Fi, a phone's
 tethered link), probes and measures each through itself, and offers a local
 SOCKS5 and HTTP proxy that puts every new connection on the best link, a
 switch that makes it the desktop's proxy, a download that fetches one file
 over all links at once, and a dashboard in the browser that shows and
 controls it all.
CONTROL
(cd "$root" && find usr -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
stamp "$root"
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" "dist/$deb" >/dev/null

# ---- The Windows zip ----
# The licence of every library linked into loomlink.exe, from Debian's copyright files of the very
# sources it was built from.
doc=/usr/share/doc
section() {  # title, then the text on stdin
  printf '\n\n%s\n%s\n\n' "$1" "$(printf '%*s' ${#1} '' | tr ' ' '=')"
  cat
}
notices() {
  cat <<'HEAD'
THIRD-PARTY NOTICES for loomlink.exe

loomlink.exe is Loom-Link (Apache License 2.0, see LICENSE) statically linked with the
libraries below. Each section gives the library's copyright and licence terms as Debian
ships them with the source that loomlink.exe was built from. Where a text refers to a
licence under /usr/share/common-licenses, the licences that apply to code in
loomlink.exe (Apache-2.0 and GPL-3) follow at the end.
HEAD
  section "OpenSSL (Apache License 2.0)" <"$doc/libssl3/copyright"
  section "libpsl (MIT)" <"$doc/libpsl5/copyright"
  section "The Public Suffix List, compiled into libpsl (Mozilla Public License 2.0)" <"$doc/publicsuffix/copyright"
  section "c-ares (MIT)" <"$doc/libc-ares2/copyright"
  { echo "Copyright: Boost project contributors"; echo
    awk '/^License: BSL-1.0$/ && prev == "" {p = 1} p && /^$/ {exit} p {print} {prev = $0}' "$doc/libboost1.81-dev/copyright" |
      sed -e '1d' -e 's/^ //' -e 's/^\.$//'
  } | section "Boost (Boost Software License 1.0)"
  section "fmt (MIT)" <"$doc/libfmt-dev/copyright"
  section "spdlog (MIT)" <"$doc/libspdlog-dev/copyright"
  section "nlohmann/json (MIT)" <"$doc/nlohmann-json3-dev/copyright"
  section "The mingw-w64 runtime and winpthreads (ZPL-2.1, MIT and others)" <"$doc/mingw-w64-common/copyright"
  sed -n '/^GCC is Copyright (C)/,/requirements of the license of GCC\./p' "$doc/gcc-mingw-w64-base/copyright" |
    section "libstdc++ and libgcc (GPL-3.0 or later with the GCC Runtime Library Exception 3.1)"
  section "Apache License 2.0 (/usr/share/common-licenses/Apache-2.0)" </usr/share/common-licenses/Apache-2.0
  section "GNU General Public License 3 (/usr/share/common-licenses/GPL-3)" </usr/share/common-licenses/GPL-3
}
for f in libssl3 libpsl5 publicsuffix libc-ares2 libboost1.81-dev libfmt-dev libspdlog-dev nlohmann-json3-dev \
         mingw-w64-common gcc-mingw-w64-base; do
  [ -s "$doc/$f/copyright" ] || { echo "release: $doc/$f/copyright is missing" >&2; exit 1; }
done

crlf() { sed 's/\r*$/\r/'; }  # Windows line ends, for Notepad
top=$work/zip/$zipName
install -d "$top"
install -m 755 build-win/loomlink.exe "$top/loomlink.exe"
sed -e "s/@VERSION@/$version/g" -e "s/@ZIP@/$zipName.zip/g" packaging/README-windows.txt | crlf >"$top/README.txt"
crlf <LICENSE >"$top/LICENSE"
notices | crlf >"$top/THIRD-PARTY-NOTICES.txt"
chmod 644 "$top"/*.txt "$top/LICENSE"
stamp "$work/zip"
# Sorted members, no folder entries, no extra fields (owners, exact times).
(cd "$work/zip" && find "$zipName" -type f | sort | zip -q -X -D -9 "$work/$zipName.zip" -@)
mv "$work/$zipName.zip" dist/

(cd dist && sha256sum "$deb" "$zipName.zip" >SHA256SUMS)
echo "release: dist/ ($version)"
cat dist/SHA256SUMS
