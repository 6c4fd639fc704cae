#!/usr/bin/env bash
# Builds the real-SysV test's machine: a minimal Debian 12 root file system made with debootstrap
# with sysvinit as process 1 (sysv-rc booting by dependencies through insserv's records and
# startpar, procps; no systemd), written into an ext4 disk image with mkfs.ext4 -d (no loop
# mounts), Debian's own kernel from linux-image-amd64, and a small busybox initramfs that loads
# the virtio disk and ext4 modules, mounts /dev/vda and hands over to /sbin/init. inittab starts a
# command channel on the second serial port once the run level's scripts have run: it says
# "@@READY", then runs the lines the test driver sends and answers each with its output and
# "@@END <status>". Everything is cached in $QV_VM_CACHE (default /var/cache/qvusb-vm), one folder
# per version of this script, rebuilt only when missing; the test boots a copy-on-write overlay of
# the cached disk, so a run never changes it. Prints the folder holding "vmlinuz", "initrd.gz" and
# "root.raw"; exits 77 when debootstrap, the packages or the mirror are missing.
#
# The guest's boot and shutdown scripts never run on this machine: debootstrap configures the
# packages in a chroot with its own policy-rc.d (every start refused) and a start-stop-daemon that
# does nothing, and it runs in a process and mount namespace of its own, so that a maintainer
# script that signals process 1 or every process (sysvinit's postinst does outside a chroot)
# reaches only debootstrap itself, and its mounts end with it.
set -euo pipefail

cache=${QV_VM_CACHE:-/var/cache/qvusb-vm}
mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
skip() { echo "mksysvimage: $*" >&2; exit 77; }

here=$(cd "$(dirname "$0")" && pwd)
out=$cache/sysv-$(cat "$here/mksysvimage.sh" "$here/systemimage.sh" | sha256sum | cut -c1-12)
# shellcheck source=systemimage.sh
. "$here/systemimage.sh"
made() { [ -s "$out/vmlinuz" ] && [ -s "$out/initrd.gz" ] && [ -s "$out/root.raw" ] && echo "$out"; }
made && exit 0
mkdir -p "$cache"
# Its own lock: the other images may be built at the same time.
exec 9>"$cache/.lock-sysv"
flock 9
made && exit 0

for tool in debootstrap mkfs.ext4 dpkg-deb apt-get unshare; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
done
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$kpkg" ] || skip "apt-cache knows no linux-image-amd64 (run apt-get update)"
kver=${kpkg#linux-image-}

work=$(mktemp -d "$cache/sysvbuild.XXXXXX")
# The removal must never reach into a file system mounted inside the tree.
cleanup() {
  { grep -o " $work/[^ ]*" /proc/mounts || true; } | sort -r | while read -r m; do umount -l "$m" || true; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
# The kernel and busybox packages are shared with the other images' builds.
debs=$cache/debs
mkdir -p "$cache/sysvdebs"
"$here/fetchdebs.sh" "$cache" "$kpkg" busybox-static || exit $?

root=$work/root
# Downloaded packages are kept in the cache, so a rebuild after a change of this script does
# not fetch them again. minbase has no init of its own: sysvinit-core is the only one.
unshare --pid --fork --kill-child --mount --propagation private \
  debootstrap --variant=minbase --include=sysvinit-core,sysv-rc,insserv,startpar,initscripts,procps \
  --cache-dir="$cache/sysvdebs" bookworm "$root" "$mirror" >&2 ||
  skip "debootstrap from $mirror failed (no network to the mirror?)"

# The machine this test means: sysvinit's init, no systemd, and debootstrap's guards gone.
grep -qx "Package: sysvinit-core" "$root/var/lib/dpkg/status" && [ -f "$root/sbin/init" ] && [ ! -L "$root/sbin/init" ] ||
  { echo "mksysvimage: /sbin/init is not sysvinit's" >&2; exit 1; }
if grep -qE '^Package: (systemd|systemd-sysv)$' "$root/var/lib/dpkg/status"; then
  echo "mksysvimage: systemd was installed" >&2
  exit 1
fi
if [ -e "$root/usr/sbin/policy-rc.d" ] || grep -q "Fake start-stop-daemon" "$root/sbin/start-stop-daemon"; then
  echo "mksysvimage: debootstrap left its start guards in the tree" >&2
  exit 1
fi

# A quiet, quick boot to run level 2: no login prompts; the initramfs mounts the root read-write,
# the file system table only names it for the shutdown's read-only remount, without a check.
echo qvsysvtest > "$root/etc/hostname"
echo "/dev/vda / ext4 rw 0 0" > "$root/etc/fstab"
sed -i -E 's/^([1-6]:[0-9]+:respawn:.*getty)/#\1/' "$root/etc/inittab"
mkdir -p "$root/etc/inittab.d"
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*

# The command channel: one shell line per line on ttyS1, answered with its output and
# "@@END <status>". init starts the entries of inittab in order and waits for "rc 2" before the
# ones after it, so the channel is up only once the boot's scripts have run; the driver sends
# nothing before "@@READY". init makes the script a session leader and, at a change of run level,
# ends the process group of every entry still running; the channel therefore runs in a child that
# the script leaves behind: the port does not become that child's controlling terminal (no hangup
# signal when it ends), and a daemon the driver started through the channel meets the shutdown's
# scripts, as one an administrator started would. QV_CHANNEL_PID names the channel's process.
cat > "$root/usr/local/sbin/qvtest-channel" <<'EOF'
#!/bin/bash
(
  QV_CHANNEL_PID=$BASHPID
  exec 3<>/dev/ttyS1
  stty raw -echo <&3
  echo "@@READY" >&3
  while read -r line <&3; do
    eval "$line" </dev/null >&3 2>&3
    echo "@@END $?" >&3
  done
) &
EOF
chmod 755 "$root/usr/local/sbin/qvtest-channel"
echo "qv:2345:once:/usr/local/sbin/qvtest-channel" >> "$root/etc/inittab"

# The disk: the tree plus room for the test's files and the logs; the initramfs; the kernel.
finish_system_image mksysvimage sysv
