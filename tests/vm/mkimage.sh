#!/usr/bin/env bash
# Builds the real-kernel test's boot image from Debian 12's own packages: the kernel of
# linux-image-amd64, and an initramfs with busybox, systemd-udevd with its rules and hwdb,
# libmtp's udev rules and the kernel modules for xhci, USB storage (bulk-only and UAS) and USB
# keyboards. Packages are fetched with `apt-get download` and unpacked, never installed. The result
# is cached in $QV_VM_CACHE (default /var/cache/qvusb-vm), one folder per version of this script,
# and rebuilt only when missing; the daemon, the agent tree and the init script are added per run
# by the test driver, so the cache holds nothing of a build. Prints the folder holding "vmlinuz"
# and "base.cpio.gz"; exits 77 when the packages cannot be had (no package lists, no network to
# the registry).
set -euo pipefail

cache=${QV_VM_CACHE:-/var/cache/qvusb-vm}
skip() { echo "mkimage: $*" >&2; exit 77; }

here=$(cd "$(dirname "$0")" && pwd)
# A change of this script makes a new image; a built one is kept (and the kernel version it
# has) until the cache is emptied, so a test run asks the package lists nothing.
out=$cache/image-$(sha256sum < "$here/mkimage.sh" | cut -c1-12)
made() { [ -s "$out/vmlinuz" ] && [ -s "$out/base.cpio.gz" ] && echo "$out"; }
made && exit 0
# One builder at a time (the native and the 32-bit test may start together); the second one
# then finds the image made.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
made && exit 0
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$kpkg" ] || skip "apt-cache knows no linux-image-amd64 (run apt-get update)"
kver=${kpkg#linux-image-}

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
debs=$cache/debs
"$here/fetchdebs.sh" "$cache" "$kpkg" busybox-static udev libmtp-common || exit $?

pkgroot=$work/pkg
for d in "$debs/$kpkg"_*.deb "$debs"/busybox-static_*.deb "$debs"/udev_*.deb "$debs"/libmtp-common_*.deb; do
  dpkg-deb -x "$d" "$pkgroot"
done
bb=$pkgroot/bin/busybox

root=$work/root
mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,run,tmp,root,lib/systemd,lib/udev/rules.d,lib/modules/$kver,etc/udev}
cp "$bb" "$root/bin/busybox"
for applet in $("$bb" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done

# systemd-udevd and udevadm (one binary) with the shared libraries they load; the host is the
# same Debian release, so its copies of the libraries serve where the packages hold none.
cp "$pkgroot/bin/udevadm" "$root/bin/udevadm"
ln -sf /bin/udevadm "$root/lib/systemd/systemd-udevd"
cp -a "$pkgroot/lib/udev/." "$root/lib/udev/"
cp -a "$pkgroot/etc/udev/." "$root/etc/udev/"
libs=$(ldd "$pkgroot/bin/udevadm" | awk '/=> \// {print $3} /^\t\/.*ld-linux/ {print $1}')
[ -n "$libs" ] || skip "ldd cannot resolve udevadm's libraries (is systemd installed?)"
for lib in $libs; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
"$pkgroot/bin/udevadm" hwdb --update --root="$root" >&2

# The modules for an xhci controller, USB disks (bulk-only and UAS) and USB keyboards, with what
# they depend on, in load order (busybox's depmod writes the dependency list the closure is taken
# from).
mods=$pkgroot/lib/modules/$kver
"$bb" depmod -b "$pkgroot" "$kver"
declare -A seen=()
order=()
visit() {  # module path relative to $mods
  local m=$1 line dep
  [ -n "${seen[$m]:-}" ] && return
  seen[$m]=1
  line=$(grep -m1 "^$m:" "$mods/modules.dep" || true)
  for dep in ${line#*:}; do visit "$dep"; done
  order+=("$m")
}
for want in xhci-pci sd_mod usb-storage uas usbhid hid-generic; do
  path=$(grep -m1 -E "(^|/)${want}\.ko(\.xz)?:" "$mods/modules.dep" | cut -d: -f1)
  [ -n "$path" ] || path=$(grep -m1 -E "(^|/)${want//-/_}\.ko(\.xz)?:" "$mods/modules.dep" | cut -d: -f1)
  [ -n "$path" ] || { echo "mkimage: module $want not found" >&2; exit 1; }
  visit "$path"
done
: > "$root/lib/modules/load-order"
for m in "${order[@]}"; do
  mkdir -p "$root/lib/modules/$kver/$(dirname "$m")"
  cp "$mods/$m" "$root/lib/modules/$kver/$m"
  echo "/lib/modules/$kver/$m" >> "$root/lib/modules/load-order"
done

mkdir -p "$out.tmp"
(cd "$root" && find . | "$bb" cpio -o -H newc 2>/dev/null | gzip -1) > "$out.tmp/base.cpio.gz"
cp "$pkgroot/boot/vmlinuz-$kver" "$out.tmp/vmlinuz"
echo "$kver" > "$out.tmp/kernel-version"
rm -rf "$out"
mv "$out.tmp" "$out"
echo "$out"
