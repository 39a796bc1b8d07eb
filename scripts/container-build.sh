#!/usr/bin/env bash
# Builds the container image socks5-server (podman, no base image) from the
# Debian package or a built program:
#   scripts/container-build.sh [DEB|PROGRAM] [TAG]
# Without an argument it takes build/package/socks5-server_*.deb (made by
# scripts/package-check.sh), else build/release/socks5-server (made by
# scripts/run.sh or `cmake --build build/release`). TAG defaults to
# socks5-server:VERSION, tagged socks5-server:latest as well.
#
# The image holds the program as it is built, dynamically linked, with the
# shared libraries `ldd` names, rather than a static build: the C library's
# name lookup (getaddrinfo) needs its own shared code at run time even in a
# static program, and glibc warns against linking it statically; copying the
# libraries the program loads (seven and the loader: c-ares, libcrypt,
# libcrypto, libstdc++, libm, libgcc_s, libc) keeps the image to exactly what the
# package runs. The /etc files are the image's user and group and the name
# lookup order; the container engine adds /etc/hosts and /etc/resolv.conf.
#
# podman runs as it is configured on the machine; scripts/container-check.sh
# shows settings for a machine without systemd.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VERSION=$(sed -n 's/^project(socks5 VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")
SOURCE=${1:-}
TAG=${2:-socks5-server:$VERSION}
fail() { echo "container-build: $*" >&2; exit 1; }

if [ -z "$SOURCE" ]; then
  SOURCE=$(ls "$ROOT"/build/package/socks5-server_"$VERSION"_*.deb 2>/dev/null | head -n 1 || true)
  [ -n "$SOURCE" ] || SOURCE=$ROOT/build/release/socks5-server
fi
[ -f "$SOURCE" ] || fail "no $SOURCE: build the package (scripts/package-check.sh) or the release program first"
command -v podman >/dev/null || fail "podman is not installed (apt-get install podman)"

CONTEXT=$(mktemp -d /tmp/socks5-image.XXXXXX)
trap 'rm -rf "$CONTEXT"' EXIT
ROOTFS=$CONTEXT/rootfs
mkdir -p "$ROOTFS/usr/sbin" "$ROOTFS/etc"

if [[ "$SOURCE" == *.deb ]]; then
  dpkg-deb --fsys-tarfile "$SOURCE" | tar -x -C "$CONTEXT" ./usr/sbin/socks5-server
  mv "$CONTEXT/usr/sbin/socks5-server" "$ROOTFS/usr/sbin/socks5-server"
else
  install -m 0755 "$SOURCE" "$ROOTFS/usr/sbin/socks5-server"
  strip --remove-section=.comment --remove-section=.note "$ROOTFS/usr/sbin/socks5-server"
fi
PROGRAM=$ROOTFS/usr/sbin/socks5-server

# Each library at the path the dynamic loader finds it, and the loader itself.
libraries=$(ldd "$PROGRAM" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
[ -n "$libraries" ] || fail "ldd names no library for $PROGRAM (a static program needs none: remove this check)"
for lib in $libraries; do
  mkdir -p "$ROOTFS$(dirname "$lib")"
  cp -L "$lib" "$ROOTFS$lib"
done
# /lib64 and /lib are links into /usr on Debian 12; the loader's path as the
# program names it must exist in the image.
interp=$(readelf -l "$PROGRAM" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
[ -n "$interp" ] || fail "no program interpreter in $PROGRAM"
if [ ! -e "$ROOTFS$interp" ]; then
  mkdir -p "$ROOTFS$(dirname "$interp")"
  cp -L "$interp" "$ROOTFS$interp"
fi

install -m 0644 "$ROOT/packaging/container/passwd" "$ROOT/packaging/container/group" \
  "$ROOT/packaging/container/nsswitch.conf" "$ROOTFS/etc/"
cp "$ROOT/packaging/container/Containerfile" "$CONTEXT/Containerfile"

echo "image contents:"
(cd "$ROOTFS" && find . -type f -printf '  /%P %s bytes\n' | sort)
podman build --quiet --tag "$TAG" --tag socks5-server:latest --file "$CONTEXT/Containerfile" "$CONTEXT" >/dev/null
echo "built $TAG: $(podman image inspect --format '{{.Size}}' "$TAG") bytes"
