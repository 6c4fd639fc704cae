# The end both full-system images share: the ext4 disk made from the root tree, the busybox
# initramfs that loads the virtio disk and ext4 modules (in the order their dependencies ask),
# mounts /dev/vda and hands over to /sbin/init, the kernel, and the finished folder moved into
# the cache in one rename, older versions of the same image removed. Sourced by mksysimage.sh
# and mksysvimage.sh, whose cache keys cover this file too.
# Usage: finish_system_image NAME PREFIX, with work, debs, kpkg, kver, root, out and cache set
# by the caller; NAME is the builder's name for its messages, PREFIX its folders' prefix.

finish_system_image() {
  local me=$1 prefix=$2 size pkg bb mods ird applet want path m old d
  size=$(( $(du -sm "$root" | cut -f1) + 256 ))
  mkdir -p "$out.tmp"
  truncate -s "${size}M" "$out.tmp/root.raw"
  mkfs.ext4 -q -F -L qvroot -d "$root" "$out.tmp/root.raw" >&2

  # The initramfs: busybox, the modules for the virtio disk and ext4 in load order (busybox's
  # depmod writes the dependency list), and an init that mounts the disk and switches to it.
  pkg=$work/pkg
  for d in "$debs/$kpkg"_*.deb "$debs"/busybox-static_*.deb; do dpkg-deb -x "$d" "$pkg"; done
  bb=$pkg/bin/busybox
  mods=$pkg/lib/modules/$kver
  "$bb" depmod -b "$pkg" "$kver"
  ird=$work/initrd
  mkdir -p "$ird"/{bin,proc,sys,dev,newroot,lib/modules}
  cp "$bb" "$ird/bin/busybox"
  for applet in sh mount umount insmod switch_root sleep cat; do ln -s busybox "$ird/bin/$applet"; done
  declare -A seen=()
  local -a order=()
  visit() {
    local m=$1 line dep
    [ -n "${seen[$m]:-}" ] && return
    seen[$m]=1
    line=$(grep -m1 "^$m:" "$mods/modules.dep" || true)
    for dep in ${line#*:}; do visit "$dep"; done
    order+=("$m")
  }
  # ext4 asks the crypto layer for crc32c by name, which insmod does not resolve.
  for want in virtio_pci virtio_blk crc32c_generic ext4; do
    path=$(grep -m1 -E "(^|/)${want}\.ko(\.xz)?:" "$mods/modules.dep" | cut -d: -f1 || true)
    if [ -z "$path" ]; then
      grep -qE "(^|/)${want}\.ko" "$mods/modules.builtin" && continue
      echo "$me: module $want not found" >&2
      exit 1
    fi
    visit "$path"
  done
  : > "$ird/lib/modules/load-order"
  for m in "${order[@]}"; do
    cp "$mods/$m" "$ird/lib/modules/"
    echo "/lib/modules/$(basename "$m")" >> "$ird/lib/modules/load-order"
  done
  cat > "$ird/init" <<'EOF'
#!/bin/sh
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r m; do insmod "$m"; done < /lib/modules/load-order
i=0
while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
mount -t ext4 -o rw /dev/vda /newroot || { echo "initramfs: cannot mount /dev/vda"; exec sh; }
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
EOF
  chmod 755 "$ird/init"
  (cd "$ird" && find . | "$bb" cpio -o -H newc 2>/dev/null | gzip -1) > "$out.tmp/initrd.gz"
  cp "$pkg/boot/vmlinuz-$kver" "$out.tmp/vmlinuz"
  echo "$kver" > "$out.tmp/kernel-version"
  rm -rf "$out"
  mv "$out.tmp" "$out"
  # Disks of earlier versions of this script are half a gigabyte each and never used again.
  for old in "$cache"/"$prefix"-*; do
    [ "$old" = "$out" ] || rm -rf --one-file-system "$old"
  done
  echo "$out"
}
