#!/usr/bin/env bash
# Builds a minimal Debian root file system for the add-on's release test: debootstrap's minbase
# variant of SUITE (bullseye, bookworm, trixie) for ARCH (amd64, i386) plus procps (pgrep, which
# the init script's status uses) and init-system-helpers (update-rc.d, which usbsetup registers
# the SysV service with); bash, tar and gzip are in minbase already. Nothing else of the add-on's
# libraries is added: the packaged programs must bring what they need. Cached in $QV_VM_CACHE
# (default /var/cache/qvusb-vm) beside the virtual machines' images, one folder per suite,
# architecture and version of this script, built in a temporary folder and moved in with one
# rename, so a folder that exists is whole; the downloaded packages are kept, so a rebuild after a
# change of this script does not fetch them again. The test runs over a copy-on-write overlay of
# the tree, so a run never changes it. Prints the root's path; exits 77 when debootstrap, the
# mirror or the emulation of a 32-bit root's programs is missing.
# Usage: mkroot.sh SUITE ARCH
# QV_ROOT_EXTRA_PACKAGES adds packages for a local experiment (comma-separated); its names are
# part of the cache key, so such a root never stands in for the plain one.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: mkroot.sh SUITE ARCH" >&2; exit 2; }
suite=$1
arch=$2
case "$suite" in bullseye | bookworm | trixie) ;; *) echo "mkroot: unknown suite $suite" >&2; exit 2 ;; esac
case "$arch" in amd64 | i386) ;; *) echo "mkroot: unknown architecture $arch" >&2; exit 2 ;; esac
skip() { echo "mkroot: $*" >&2; exit 77; }

cache=${QV_VM_CACHE:-/var/cache/qvusb-vm}
# The mirror this machine's own package sources name, unless told otherwise.
sources=/etc/apt/sources.list.d/debian.sources
default_mirror=$(awk '/^URIs:/ {print $2; exit}' "$sources" 2>/dev/null || true)
mirror=${QV_DEBIAN_MIRROR:-${default_mirror:-http://deb.debian.org/debian}}
extra=${QV_ROOT_EXTRA_PACKAGES:-}

here=$(cd "$(dirname "$0")" && pwd)
key=$({ cat "$here/mkroot.sh"; echo "$extra"; } | sha256sum | cut -c1-12)
out=$cache/root-$suite-$arch-$key
made() { [ -x "$out/root/bin/sh" ] && echo "$out/root"; }
made && exit 0
mkdir -p "$cache"
# One lock per root: the roots of other suites and the images may be built at the same time.
exec 9>"$cache/.lock-root-$suite-$arch"
flock 9
made && exit 0

for tool in debootstrap unshare; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
done
# debootstrap configures the packages by running the root's own programs: a 32-bit root on a
# kernel without 32-bit support needs qemu-i386 registered with binfmt_misc (scripts/setup).
if [ "$arch" = i386 ] && [ "$(dpkg --print-architecture)" != i386 ]; then
  probe=$(mktemp -d)
  trap 'rm -rf "$probe"' EXIT
  if ! { printf 'int main(void){return 0;}\n' > "$probe/p.c" && gcc -m32 "$probe/p.c" -o "$probe/p" 2>/dev/null &&
    "$probe/p"; }; then
    skip "32-bit x86 programs cannot run here (scripts/setup registers qemu-i386)"
  fi
  rm -rf "$probe"
  trap - EXIT
fi

work=$(mktemp -d "$cache/rootbuild.XXXXXX")
# debootstrap mounts the kernel's file systems inside the tree while it configures packages; the
# removal must never reach into one that a failed run left there.
cleanup() {
  { grep -o " $work/[^ ]*" /proc/mounts || true; } | sort -r | while read -r m; do umount -l "$m" || true; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

debs=$cache/rootdebs-$suite-$arch
mkdir -p "$debs"
# In a process and mount namespace of its own: a maintainer script that signals every process
# reaches only debootstrap, and the mounts it makes end with it.
include=procps,init-system-helpers${extra:+,$extra}
start=$(date +%s)
unshare --pid --fork --kill-child --mount --propagation private \
  debootstrap --variant=minbase --arch="$arch" --include="$include" --cache-dir="$debs" \
  "$suite" "$work/root" "$mirror" >&2 ||
  skip "debootstrap $suite $arch from $mirror failed (no network to the mirror?)"

# What the test relies on; a root without it is an error of this script, not a skip.
for f in bin/bash usr/bin/pgrep usr/sbin/update-rc.d bin/tar etc/os-release; do
  [ -e "$work/root/$f" ] || [ -L "$work/root/$f" ] || { echo "mkroot: /$f is missing from the root" >&2; exit 1; }
done
rm -rf "$work"/root/var/cache/apt/archives/*.deb "$work"/root/var/lib/apt/lists/*
mv -T "$work" "$out"
echo "mkroot: $suite $arch built in $(($(date +%s) - start)) s" >&2
echo "$out/root"
