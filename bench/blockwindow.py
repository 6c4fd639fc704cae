#!/usr/bin/env python3
"""How long USB storage stays usable on a real kernel before the daemon blocks it. Boots the
real-kernel test's guest once (tests/vm: Debian 12's kernel, systemd-udevd, and the daemon and
usb.json of the package tarball) and then, run after run, hot-plugs a bulk-only stick
(usb-storage) and a UAS disk (usb-uas with a scsi-hd) and times, on the guest's monotonic clock:

  attach  the kernel's uevent of the new USB device, as udevadm monitor receives it;
  disk    the kernel's add event of its disk (sent once the kernel has read the partition table;
          /dev/sdX exists a little earlier, from the moment the disk is added);
  udev    udev's add event of the disk, the event the daemon acts on (after its one-second pause);
  block   the kernel's first remove below the USB device: "0" was written to its authorized file.

A reader in the guest, polling /dev every 20 ms, reads a new disk's first sector as soon as its
node is there (as root), again every 20 ms until one succeeds and every 100 ms after, until a
read fails; a read counts when it returns the marker written into each image's first sector.
Prints every run, then the minimum, median and maximum of each figure per kind of device. The
daemon is not changed or tuned: the pause it makes before handling an event is part of what is
measured.
Usage: blockwindow.py TARBALL [--runs N]   (root; qemu-system-x86_64; the image of tests/vm)"""

import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "vm"))
import vmboot  # noqa: E402
import vmtest  # noqa: E402

MARK = b"QVBENCH-FIRST-SECTOR"
REPEAT_WINDOW = 4.5  # seconds between a block and the next plug on the same port: past the repeat rule

# The guest's shell reads do what `dd bs=512 count=1` would, and its read with a time-out on an
# idle FIFO is the pause between tries: no process per try, as under emulation the guest has one
# slow processor, and a reader that forks programs all the time slows udev and the daemon it is
# measured against. Times are the kernel's monotonic clock in ns (its timer list's "now at"), the
# clock of udevadm monitor's stamps. BusyBox has no inotifyd here, so /dev is polled.
COMMON = b"""now() { { read -r _; read -r _; read -r _ _ ns _; } </proc/timer_list; }
pause() { read -t "$1" _ <>/tmp/qvtick; }
"""

# Looks for new whole SCSI disk nodes in /dev every 20 ms; reads the first sector of each one at
# once and leaves the further reads to qvread, in the background.
WATCH = b"""#!/bin/sh
""" + COMMON + b"""[ -p /tmp/qvtick ] || mkfifo /tmp/qvtick
seen=" "
while :; do
  present=" "
  for d in /dev/sd[a-z]; do
    [ -b "$d" ] || continue
    n=${d#/dev/}
    present="$present$n "
    case "$seen" in *" $n "*) continue ;; esac
    now
    head=
    read -r -n 20 head <"$d" 2>/dev/null
    /bin/qvread "$n" "$ns" "$head" </dev/null >/dev/null 2>&1 &
  done
  seen=$present
  pause 0.02
done
"""

# qvread NAME TIME HEAD: the watcher's first try (its time and what it read), then a read every
# 20 ms until one succeeds (a failure before the first success is the disk not yet opened by the
# kernel) and every 100 ms after, until one fails or the node is gone. Writes one line: the times of the first try,
# the first and last good read and the failure, and how many tries failed before the first good.
READ = b"""#!/bin/sh
""" + COMMON + b"""d=/dev/$1 first=$2 ok_first=- ok_last=- fail=- early=0 n=0
if [ "$3" = QVBENCH-FIRST-SECTOR ]; then ok_first=$2 ok_last=$2; else early=1; fi
while [ -b "$d" ] && [ $n -lt 600 ]; do
  if [ "$ok_first" = - ]; then pause 0.02; else pause 0.1; fi
  n=$((n + 1))
  now
  head=
  if read -r -n 20 head <"$d" 2>/dev/null; [ "$head" = QVBENCH-FIRST-SECTOR ]; then
    [ "$ok_first" = - ] && ok_first=$ns
    ok_last=$ns
  elif [ "$ok_first" != - ]; then
    fail=$ns
    break
  else
    early=$((early + 1))
  fi
done
[ "$fail" = - ] && now && fail=$ns
echo "READ $1 first=$first ok_first=$ok_first ok_last=$ok_last fail=$fail early=$early" >>/tmp/reads.log
"""


def bench_initramfs():
    c = vmtest.Cpio()
    c.file("/bin/qvwatch", WATCH, 0o755)
    c.file("/bin/qvread", READ, 0o755)
    return c.bytes()


def image_file(work, name):
    path = os.path.join(work, name + ".img")
    with open(path, "wb") as f:
        f.write(MARK.ljust(512, b"\0"))
        f.truncate(4 << 20)
    return path


def plug(g, work, kind, run, port):
    """Hot-plugs run `run`'s device of `kind` ("stick" or "uas") on a root port; returns the
    waiter for its entry."""
    qid = f"{kind}{run}"
    node = qid + "-disk"
    g.execute("blockdev-add", driver="raw", **{"node-name": node},
              file={"driver": "file", "filename": image_file(work, qid)})
    if kind == "stick":
        wait = vmtest.arrival(g, "usb-storage", port)
        g.execute("device_add", driver="usb-storage", bus="xhci.0", id=qid, port=str(port), drive=node)
        return wait
    # A hot-plugged UAS device comes detached until its disks are on its bus.
    g.execute("device_add", driver="usb-uas", bus="xhci.0", id=qid, port=str(port))
    g.execute("device_add", driver="scsi-hd", bus=qid + ".0", id=qid + "-lun0", lun=0, drive=node)
    wait = vmtest.arrival(g, "usb-uas", port)
    g.execute("qom-set", path="/machine/peripheral/" + qid, property="attached", value=True)
    return wait


def lines_after(g, path, skip):
    _, out = g.sh(f"tail -n +{skip + 1} {path} 2>/dev/null; true")
    return out


def line_count(g, path):
    _, out = g.sh(f"cat {path} 2>/dev/null | wc -l")
    return int(out.strip() or 0)


def timings(monitor, reads, entry):
    """One run's figures in seconds from the monitor's new lines and the reader's; None where an
    event was not seen."""
    ev = [(s, float(t), a, p) for s, t, a, p in
          re.findall(r"^(KERNEL|UDEV)\s*\[([\d.]+)\]\s+(\w+)\s+(\S+)", monitor, re.M)]
    below = f"/{entry}/"
    disk = re.compile(r"/block/(sd[a-z]+)$")
    attach = next((t for s, t, a, p in ev if s == "KERNEL" and a == "add" and p.endswith("/" + entry)), None)
    added = next(((t, disk.search(p).group(1)) for s, t, a, p in ev
                 if s == "KERNEL" and a == "add" and below in p and disk.search(p)), None)
    udev = next((t for s, t, a, p in ev if s == "UDEV" and a == "add" and below in p and disk.search(p)), None)
    block = next((t for s, t, a, p in ev if s == "KERNEL" and a == "remove" and below in p), None)
    r = {"attach": attach, "disk": added and added[0], "udev": udev, "block": block,
         "name": added and added[1]}
    read = added and re.search(rf"^READ {added[1]} first=(\d+) ok_first=(\S+) ok_last=(\S+) fail=(\d+) early=(\d+)",
                              reads, re.M)
    if read:
        ns = lambda v: None if v == "-" else int(v) / 1e9  # noqa: E731
        r.update(read_first=ns(read[1]), read_ok=ns(read[2]), read_last=ns(read[3]),
                 read_fail=ns(read[4]), early=int(read[5]))
    return r


def since(r, a, b):
    return None if r.get(a) is None or r.get(b) is None else r[b] - r[a]


FIGURES = [  # (label, from, to)
    ("attach to block", "attach", "block"),
    ("attach to kernel's disk event", "attach", "disk"),
    ("kernel's to udev's disk event", "disk", "udev"),
    ("udev's disk event to block", "udev", "block"),
    ("attach to first good read", "attach", "read_ok"),
    ("first good read to block", "read_ok", "block"),
    ("last good read to block", "read_last", "block"),
]


def fmt(v):
    return "   -   " if v is None else f"{v:7.3f}"


def run_all(g, work, runs, results):
    g.sh("/lib/systemd/systemd-udevd --daemon")
    g.sh("udevadm trigger --action=add && udevadm settle --timeout=120", timeout=180)
    g.sh("udevadm monitor --kernel --udev --subsystem-match=block --subsystem-match=usb "
         ">/tmp/monitor.log 2>&1 &")
    g.sh("/bin/qvwatch </dev/null >/dev/null 2>&1 &")
    _, out = g.sh("sed -n 3p /proc/timer_list")
    if not out.startswith("now at "):
        raise RuntimeError("the guest's /proc/timer_list gives no monotonic clock: " + out)
    g.sh(f"{vmtest.DAEMON} -t '&' >/tmp/daemon.out 2>&1 & echo $! >/tmp/daemon.pid")
    vmtest.wait_for("the daemon to listen", lambda: vmtest.count_in_log(
        g, "[Monitoring UEvent kernel message to user-space...]"), 60)
    time.sleep(1)  # the socket is bound right after that line

    ports = {"stick": 2, "uas": 3}
    for run in range(1, runs + 1):
        for kind in ("stick", "uas"):
            mon_at, reads_at = line_count(g, "/tmp/monitor.log"), line_count(g, "/tmp/reads.log")
            entry = plug(g, work, kind, run, ports[kind])()
            blocked = True
            try:
                vmtest.wait_for(f"{entry} to be blocked",
                                lambda: vmtest.usb_devices(g).get(entry, ("", "", ""))[2] == "0", 60)
            except RuntimeError:
                blocked = False
            try:
                vmtest.wait_for("the reader's line", lambda: "READ " in lines_after(g, "/tmp/reads.log", reads_at), 30)
            except RuntimeError:
                pass
            time.sleep(0.5)  # the monitor writes the last removes
            r = timings(lines_after(g, "/tmp/monitor.log", mon_at), lines_after(g, "/tmp/reads.log", reads_at), entry)
            r["blocked"] = blocked
            results[kind].append(r)
            read = ("no reader line" if "read_first" not in r else
                    "never read" if r["read_ok"] is None else
                    f"read {since(r, 'attach', 'read_ok'):.3f} s after attach, last good read "
                    f"{since(r, 'attach', 'read_last'):.3f} s after attach ({r['early']} early failures)")
            print(f"{kind:5} run {run}: {entry} {r['name']} authorized {'0' if blocked else 'NOT 0'}; "
                  + "; ".join(f"{label} {fmt(since(r, a, b)).strip()} s" for label, a, b in FIGURES[:4])
                  + f"; first sector {read}", flush=True)
            g.execute("device_del", id=f"{kind}{run}")
            vmtest.wait_for(f"{entry} to go", lambda: entry not in vmtest.usb_devices(g), 60)
        time.sleep(REPEAT_WINDOW)


def summary(results, runs):
    print(f"\n{runs} runs per device, seconds on the guest's monotonic clock; min / median / max")
    for kind, what in (("stick", "bulk-only stick (usb-storage)"), ("uas", "UAS disk (usb-uas + scsi-hd)")):
        rs = results[kind]
        print(f"{what}: blocked {sum(r['blocked'] for r in rs)}/{len(rs)}, first sector read before the "
              f"block {sum(r.get('read_ok') is not None and r['block'] is not None and r['read_ok'] < r['block'] for r in rs)}"
              f"/{len(rs)}")
        for label, a, b in FIGURES:
            vs = [v for v in (since(r, a, b) for r in rs) if v is not None]
            if vs:
                print(f"  {label:31} {min(vs):7.3f} {statistics.median(vs):7.3f} {max(vs):7.3f}  ({len(vs)} runs)")
            else:
                print(f"  {label:31}    -       -       -     (not seen)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tarball")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not shutil.which("qemu-system-x86_64"):
        sys.exit("qemu-system-x86_64 is missing (Debian package qemu-system-x86)")
    image = vmboot.make_image(os.path.join(HERE, "..", "tests", "vm", "mkimage.sh"), "boot image")
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="qvbench.") as work:
        daemon, usb_json = vmtest.unpack_package(args.tarball, work)
        initrd = os.path.join(work, "initrd.gz")
        with open(initrd, "wb") as out, open(os.path.join(image, "base.cpio.gz"), "rb") as base:
            shutil.copyfileobj(base, out)
            out.write(vmtest.run_initramfs(daemon, usb_json))
            out.write(bench_initramfs())
        g, accel = vmboot.boot(lambda accel: vmtest.Guest(work, os.path.join(image, "vmlinuz"), initrd, accel),
                               lambda g, seconds: g.wait_ready(seconds), 300)
        results = {"stick": [], "uas": []}
        try:
            run_all(g, work, args.runs, results)
            _, out = g.sh(f"grep -c 'Writing into authorized file' {vmtest.LOG}")
            print(f"the daemon wrote \"0\" {out.strip()} times")
        except (OSError, RuntimeError) as e:
            # The runs made so far still count; say why the rest were not made.
            ended = g.proc.poll()
            print(f"STOPPED: {e!r}" + ("" if ended is None else f"; QEMU ended with status {ended}: "
                                       + g.proc.stdout.read().decode(errors="replace")), flush=True)
        finally:
            g.close()
    summary(results, max(len(r) for r in results.values()))
    print(f"guest under {accel}; host load average (1 min) {load:.2f} before, {os.getloadavg()[0]:.2f} after")


if __name__ == "__main__":
    main()
