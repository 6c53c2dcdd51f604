#!/usr/bin/env bash
# Installs the client into a temporary DESTDIR and checks what a desktop needs from it, then builds the
# Debian package and looks inside. Usage: install_test.sh BUILD_DIR
# (Texts are searched with here-strings, not pipes: under pipefail, grep -q leaving early would fail the pipe.)
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
root="$work/root/usr"
for f in bin/git-client share/applications/so.kivo.git-client.desktop share/metainfo/so.kivo.git-client.metainfo.xml \
         share/icons/hicolor/scalable/apps/so.kivo.git-client.svg share/man/man1/git-client.1; do
  [ -f "$root/$f" ] || fail "not installed: $f"
done
for size in 48 128 256; do
  png="$root/share/icons/hicolor/${size}x${size}/apps/so.kivo.git-client.png"
  [ -f "$png" ] || fail "no ${size} px icon"
  # The PNG header carries width and height.
  be="0 0 $((size / 256)) $((size % 256))"
  [ "$(od -An -tu1 -j16 -N8 "$png" | tr -s ' ' | sed 's/^ //')" = "$be $be" ] || fail "icon $size is not ${size}x${size}"
done

desktop-file-validate "$root/share/applications/so.kivo.git-client.desktop" || fail "desktop entry"
grep -qx 'Exec=git-client %f' "$root/share/applications/so.kivo.git-client.desktop" || fail "Exec line"
grep -q '^MimeType' "$root/share/applications/so.kivo.git-client.desktop" && fail "claims a MIME type"
appstreamcli validate --no-net "$root/share/metainfo/so.kivo.git-client.metainfo.xml" >/dev/null || fail "metainfo"

# The installed program runs from where it was installed.
[ "$("$root/bin/git-client" --version)" = "so.kivo.git-client 0.1.0" ] || fail "--version"
help=$("$root/bin/git-client" --help)
grep -q 'Usage: git-client \[options\] \[PATH\]' <<<"$help" || fail "--help names PATH"
QT_QPA_PLATFORM=offscreen "$root/bin/git-client" --scene history --shot "$work/shot.png" >/dev/null
[ "$(head -c 4 "$work/shot.png" | od -An -c | tr -d ' ')" = "211PNG" ] || fail "scene shot"

# The manual page names every option of --help and every environment variable the program reads.
man=$(sed 's/\\-/-/g' "$root/share/man/man1/git-client.1")
for option in $(grep -o -- '--[a-z-]*' <<<"$help" | sort -u); do
  grep -q -- "$option" <<<"$man" || fail "man page lacks $option"
done
for var in GIT_CLIENT_REPO GIT_CLIENT_SAMPLE GIT_CLIENT_SCREEN GIT_CLIENT_SPLIT GIT_CLIENT_FLAP_OPEN; do
  grep -q "$var" <<<"$man" || fail "man page lacks $var"
done

# The Debian package.
(cd "$work" && cpack -B "$work/pkg" --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(ls "$work"/pkg/git-client_*_amd64.deb)
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/git-client ./usr/share/applications/so.kivo.git-client.desktop \
         ./usr/share/metainfo/so.kivo.git-client.metainfo.xml ./usr/share/man/man1/git-client.1 \
         ./usr/share/icons/hicolor/256x256/apps/so.kivo.git-client.png; do
  grep -qx -- "$f" <<<"$listing" || fail "package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgit2-1.5 libqt5widgets5 libcurl4 git fonts-dejavu-core; do
  grep -q "$lib" <<<"$depends" || fail "package does not depend on $lib: $depends"
done
echo "install and package checks passed"
