#!/usr/bin/env bash
# Builds the real-systemd test's machine: a minimal Debian 12 root file system made with
# debootstrap (systemd as process 1, udev, procps), written into an ext4 disk image with
# mkfs.ext4 -d (no loop mounts), Debian's own kernel from linux-image-amd64, and a small busybox
# initramfs that loads the virtio disk and ext4 modules, mounts /dev/vda and hands over to
# /sbin/init. The root file system carries a command channel on the second serial port, a
# service that runs the lines the test driver sends and answers each with its output and
# "@@END <status>". Everything is cached in $QV_VM_CACHE (default /var/cache/qvusb-vm), one
# folder per version of this script, rebuilt only when missing; the test boots a copy-on-write
# overlay of the cached disk, so a run never changes it. Prints the folder holding "vmlinuz",
# "initrd.gz" and "root.raw"; exits 77 when debootstrap, the packages or the mirror are missing.
set -euo pipefail

cache=${QV_VM_CACHE:-/var/cache/qvusb-vm}
mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
skip() { echo "mksysimage: $*" >&2; exit 77; }

here=$(cd "$(dirname "$0")" && pwd)
out=$cache/system-$(cat "$here/mksysimage.sh" "$here/systemimage.sh" | sha256sum | cut -c1-12)
# shellcheck source=systemimage.sh
. "$here/systemimage.sh"
made() { [ -s "$out/vmlinuz" ] && [ -s "$out/initrd.gz" ] && [ -s "$out/root.raw" ] && echo "$out"; }
made && exit 0
mkdir -p "$cache"
# Its own lock: the real-kernel test's image may be built at the same time.
exec 9>"$cache/.lock-system"
flock 9
made && exit 0

for tool in debootstrap mkfs.ext4 dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
done
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$kpkg" ] || skip "apt-cache knows no linux-image-amd64 (run apt-get update)"
kver=${kpkg#linux-image-}

work=$(mktemp -d "$cache/sysbuild.XXXXXX")
# debootstrap mounts the kernel's file systems inside the tree while it configures packages;
# a failed run may leave them there, and the removal must never reach into them.
cleanup() {
  { grep -o " $work/[^ ]*" /proc/mounts || true; } | sort -r | while read -r m; do umount -l "$m" || true; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
# The kernel and busybox packages are shared with the other images' builds.
debs=$cache/debs
mkdir -p "$cache/sysdebs"
"$here/fetchdebs.sh" "$cache" "$kpkg" busybox-static || exit $?

root=$work/root
# Downloaded packages are kept in the cache, so a rebuild after a change of this script does
# not fetch them again.
debootstrap --variant=minbase --include=systemd,systemd-sysv,udev,procps \
  --cache-dir="$cache/sysdebs" bookworm "$root" "$mirror" >&2 ||
  skip "debootstrap from $mirror failed (no network to the mirror?)"

# A quiet, quick boot to the multi-user target: no login prompts, no periodic jobs, nothing
# that waits for udev to announce the root disk (the initramfs mounted it read-write, so the
# file system table stays empty), a fixed machine id (an empty one would make every boot a
# first boot).
echo qvsystest > "$root/etc/hostname"
echo 0123456789abcdef0123456789abcdef > "$root/etc/machine-id"
: > "$root/etc/fstab"
ln -sf /lib/systemd/system/multi-user.target "$root/etc/systemd/system/default.target"
for unit in getty.target getty-static.service getty@tty1.service serial-getty@ttyS0.service \
            apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service \
            fstrim.timer dpkg-db-backup.timer systemd-timesyncd.service \
            systemd-networkd-wait-online.service systemd-random-seed.service \
            systemd-update-utmp.service systemd-update-utmp-runlevel.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*

# The command channel: one shell line per line on ttyS1, answered with its output and
# "@@END <status>". The port stays open for the whole boot: bytes that reach a closed serial
# port are lost. It says ready once the boot is done, so the driver sees the finished machine.
cat > "$root/usr/local/sbin/qvtest-channel" <<'EOF'
#!/bin/bash
exec 3<>/dev/ttyS1
stty raw -echo <&3
systemctl is-system-running --wait >/dev/null
echo "@@READY" >&3
while read -r line <&3; do
  eval "$line" </dev/null >&3 2>&3
  echo "@@END $?" >&3
done
EOF
chmod 755 "$root/usr/local/sbin/qvtest-channel"
cat > "$root/etc/systemd/system/qvtest-channel.service" <<'EOF'
[Unit]
Description=Test driver command channel on ttyS1

[Service]
Type=simple
ExecStart=/usr/local/sbin/qvtest-channel
KillMode=process

[Install]
WantedBy=multi-user.target
EOF
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/qvtest-channel.service "$root/etc/systemd/system/multi-user.target.wants/"

# The disk: the tree plus room for the test's files and the journal; the initramfs; the kernel.
finish_system_image mksysimage system
