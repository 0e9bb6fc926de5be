#!/usr/bin/env bash
# Builds the Debian package of Crambler: a Release build installed into a
# staging folder under /usr, the service files moved where the system looks
# for them (user units in /usr/lib/systemd/user, the D-Bus service in
# /usr/share/dbus-1/services, the autostart entry in /etc/xdg/autostart),
# its dependencies taken from the shared libraries the programs use (plus
# fuse3 for the views), and packaging/debian's prerm: the removal expands every watched folder of every user first and is refused,
# with the list, while some file cannot be brought back. Then lintian checks
# it.
#
#   bash scripts/package.sh            writes BUILD_DIR/crambler_VERSION_ARCH.deb
#
# BUILD_DIR chooses the build folder (default: build-package, configured for
# a Release build when it does not exist yet).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

bash scripts/install-deps.sh --packaging

build_dir=${BUILD_DIR:-build-package}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  # Debian's hardening flags (fortified functions, stack protector, read-only
  # relocations), as a package build uses them.
  export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
  BUILD_DIR=$build_dir bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DCRAMBLE_TESTS=OFF -DCRAMBLE_BENCH=OFF
else
  # A build folder that exists is used as it is configured, brought up to date.
  cmake --build "$build_dir" -j "$(nproc)" >/dev/null
fi
build_dir=$(cd "$build_dir" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
[ -n "$version" ] || { echo "package: no project version in $build_dir/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)

work=$build_dir/deb
stage=$work/crambler
rm -rf "$work"
mkdir -p "$stage"
DESTDIR=$stage cmake --install "$build_dir" --prefix /usr >/dev/null

# Where a Debian system looks for these.
mkdir -p "$stage/usr/lib/systemd" "$stage/etc/xdg"
mv "$stage/usr/share/systemd/user" "$stage/usr/lib/systemd/user"
rmdir "$stage/usr/share/systemd"
mv "$stage/usr/etc/xdg/autostart" "$stage/etc/xdg/autostart"
rm -r "$stage/usr/etc"
[ -L "$stage/usr/lib/systemd/user/default.target.wants/crambler-helper.service" ] &&
  [ -f "$stage/usr/lib/systemd/user/default.target.wants/../crambler-helper.service" ] ||
  { echo "package: the helper's unit is not enabled in the staging folder" >&2; exit 1; }

# Programs without their symbols, the manual compressed, the documents a
# package carries.
while IFS= read -r -d '' file; do
  if [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$file"
  fi
done < <(find "$stage/usr/bin" "$stage/usr/lib/crambler" -type f -print0)
gzip -9n "$stage/usr/share/man/man1/crambler.1"
doc=$stage/usr/share/doc/crambler
mkdir -p "$doc"
install -m 644 packaging/debian/copyright "$doc/copyright"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -R -u -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")/" \
  packaging/debian/changelog | gzip -9n > "$doc/changelog.gz"
mkdir -p "$stage/usr/share/lintian/overrides"
install -m 644 packaging/debian/lintian-overrides "$stage/usr/share/lintian/overrides/crambler"
find "$stage" -type d -exec chmod 755 {} +
find "$stage/usr/share" "$stage/etc" -type f -exec chmod 644 {} +

# The libraries the programs need, as dpkg-shlibdeps names their packages
# (it wants a debian/control beside it).
mkdir -p "$work/shlibs/debian"
printf 'Source: crambler\n\nPackage: crambler\nArchitecture: any\n' > "$work/shlibs/debian/control"
elves=()
while IFS= read -r -d '' file; do
  [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] && elves+=("$file")
done < <(find "$stage/usr/bin" "$stage/usr/lib/crambler" -type f -print0)
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "${elves[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps named no libraries" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SHLIBS@/$shlibs/" \
  -e "s/@INSTALLED_SIZE@/$(du -sk --exclude=DEBIAN "$stage" | cut -f1)/" \
  packaging/debian/control.in > "$stage/DEBIAN/control"
install -m 644 packaging/debian/conffiles "$stage/DEBIAN/conffiles"
# Only the removal needs a script: the units ship enabled (the link in
# default.target.wants), and a user manager loads a unit it is asked for.
install -m 755 packaging/debian/prerm "$stage/DEBIAN/prerm"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum > DEBIAN/md5sums)
chmod 644 "$stage/DEBIAN/md5sums"

deb=$build_dir/crambler_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "Built $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

if command -v lintian >/dev/null; then
  echo "lintian (each override is explained in packaging/debian/lintian-overrides):"
  # Errors fail the build; warnings and notes are shown.
  lintian --display-info --show-overrides "$deb" || { echo "package: lintian found errors" >&2; exit 1; }
fi
cd "$source_dir"
