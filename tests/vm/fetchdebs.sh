#!/usr/bin/env bash
# Fetches Debian packages with `apt-get download` into the download folder "debs/" of the virtual
# machines' image cache, which every image builder shares. One fetcher at a time (a lock of the
# folder's own, whatever image is being built), and each package lands in a temporary folder of
# its own first and is renamed into "debs/" only when apt-get finished it, so a package there is
# always whole and a killed run leaves nothing half-written behind.
# Usage: fetchdebs.sh CACHE PACKAGE...   Exits 77 when a package cannot be had.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: fetchdebs.sh CACHE PACKAGE..." >&2; exit 2; }
cache=$1
shift
debs=$cache/debs
mkdir -p "$debs"
exec 8>"$cache/.lock-debs"
flock 8

tmp=""
trap '[ -z "$tmp" ] || rm -rf "$tmp"' EXIT
for p in "$@"; do
  ls "$debs/${p}"_*.deb >/dev/null 2>&1 && continue
  tmp=$(mktemp -d "$cache/download.XXXXXX")
  # apt drops to its own user for downloads: let it write there.
  chown _apt "$tmp" 2>/dev/null || true
  if ! (cd "$tmp" && apt-get download -q "$p" >&2); then
    echo "fetchdebs: apt-get download $p failed" >&2
    exit 77
  fi
  mv "$tmp"/*.deb "$debs/"
  rm -rf "$tmp"
  tmp=""
done
