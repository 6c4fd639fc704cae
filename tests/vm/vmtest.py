#!/usr/bin/env python3
"""The daemon on a real kernel: boots Debian 12's kernel in QEMU with systemd-udevd and the
daemon of the add-on's package tarball, hot-plugs emulated USB devices over QMP and reads each device's "authorized"
file inside the guest. Two identical sticks plugged two seconds apart must both be blocked; a
third identical stick plugged after the first is pulled must be blocked without any other device
being touched; a keyboard stays usable; an MTP device is blocked; a UAS disk and a two-LUN
bulk-only reader (SCSI disks on QEMU's usb-uas and usb-bot) are blocked; SIGTERM ends the daemon
with status 0. Prints how long after udev's disk event the stick was de-authorized and how long its
block device existed. Exits 77 (skip) when QEMU or the packages are missing, unless CI is set.
The daemon and its usb.json are taken out of the tarball, as an administrator gets them.
Usage: vmtest.py TARBALL"""

import gzip
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time

import vmboot
from vmboot import skip

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT = "/usr/local/halvornagent"
LOG = AGENT + "/logs/qvagentusb0.log"
DAEMON = AGENT + "/data/usb/qvusbagent"
STICK_SERIAL = "QV-SAME-0001"  # one model, one serial: a box of identical company sticks
DONE = "[Exiting processingmessage()]"




# ---- the per-run initramfs part (newc cpio), appended to the cached one


class Cpio:
    def __init__(self):
        self.out = bytearray()
        self.dirs = set()
        self.ino = 1

    def _entry(self, name, mode, data=b""):
        name_b = name.lstrip("/").encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0]
        self.ino += 1
        self.out += b"070701" + b"".join(b"%08X" % f for f in fields) + name_b
        self.out += b"\0" * (-(110 + len(name_b)) % 4) + data + b"\0" * (-len(data) % 4)

    def dir(self, path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d and d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, 0o040755)

    def file(self, path, data, mode=0o644):
        self.dir(os.path.dirname(path))
        self._entry(path, 0o100000 | mode, data)

    def bytes(self):
        self._entry("TRAILER!!!", 0)
        return gzip.compress(bytes(self.out), 1)


def needed_libraries(binary):
    """The program's interpreter and shared libraries (recursively), as host paths."""
    with open(binary, "rb") as f:
        is32 = f.read(5)[4] == 1
    dirs = (["/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/usr/lib32", "/lib32"] if is32
            else ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64"])
    interp = re.search(r"interpreter: (\S+)\]", subprocess.run(
        ["readelf", "-l", binary], capture_output=True, text=True, check=True).stdout)
    if interp is None:
        return []  # statically linked, as the package's programs are: nothing to bring along
    found, todo = {interp.group(1)}, [binary]
    while todo:
        dyn = subprocess.run(["readelf", "-d", todo.pop()], capture_output=True, text=True, check=True).stdout
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dyn):
            path = next((os.path.join(d, name) for d in dirs if os.path.exists(os.path.join(d, name))), None)
            if path is None:
                skip(f"{name} for {binary} is not on this machine")
            if path not in found:
                found.add(path)
                todo.append(path)
    return sorted(found)


def unpack_package(tarball, work):
    """The package's daemon and usb.json, unpacked into work; returns their paths."""
    unpacked = os.path.join(work, "package")
    with tarfile.open(tarball) as t:
        folder = t.getnames()[0].split("/")[0]
        t.extractall(unpacked, filter="data")
    return (os.path.join(unpacked, folder, "qvusbagent"), os.path.join(unpacked, folder, "usb.json"))


def run_initramfs(daemon, usb_json):
    c = Cpio()
    with open(os.path.join(HERE, "guest-init"), "rb") as f:
        c.file("/init", f.read(), 0o755)
    c.file("/etc/halvornagent/qvagentsettings.json",
           json.dumps({"DIRECTORY_PATH": AGENT}, indent="\t").encode())
    c.file(AGENT + "/bin/vavideved", b"#!/bin/sh\nexit 0\n", 0o755)
    c.dir(AGENT + "/logs")
    c.dir(AGENT + "/conf")
    with open(usb_json, "rb") as f:
        c.file(AGENT + "/data/usb/usb.json", f.read())
    with open(daemon, "rb") as f:
        c.file(DAEMON, f.read(), 0o755)
    for lib in needed_libraries(daemon):
        with open(lib, "rb") as f:
            c.file(lib, f.read(), 0o755)
    return c.bytes()


# ---- the machine: QMP for the hardware, the second serial port for commands in the guest


class Guest:
    def __init__(self, work, kernel, initrd, accel):
        self.work = work
        self.qmp_path = os.path.join(work, "qmp.sock")
        self.cmd_path = os.path.join(work, "cmd.sock")
        self.console = os.path.join(work, "console.log")
        args = ["qemu-system-x86_64", "-accel", accel, "-m", "512", "-smp", "1", "-nic", "none",
                "-display", "none", "-no-reboot", "-monitor", "none",
                "-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet panic=-1",
                "-serial", "file:" + self.console,
                "-serial", f"unix:{self.cmd_path},server=on,wait=off",
                "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
                # Eight root ports, so that no device lands behind the full-speed hub QEMU adds
                # when a bus runs out of ports (a UAS device cannot run at full speed).
                "-device", "qemu-xhci,id=xhci,p2=8,p3=8"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.qmp = self._connect(self.qmp_path)
        self.qmp_buf = b""
        self._qmp_read()  # greeting
        self.execute("qmp_capabilities")
        self.cmd = self._connect(self.cmd_path)
        self.cmd_buf = b""

    def _connect(self, path):
        for _ in range(200):
            if self.proc.poll() is not None:
                raise RuntimeError("qemu ended: " + self.proc.stdout.read().decode(errors="replace"))
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(path)
                return s
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("no socket " + path)

    def _qmp_read(self):
        while b"\n" not in self.qmp_buf:
            chunk = self.qmp.recv(65536)
            if not chunk:
                raise RuntimeError("QMP closed")
            self.qmp_buf += chunk
        line, self.qmp_buf = self.qmp_buf.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, **arguments):
        self.qmp.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        while True:
            reply = self._qmp_read()
            if "event" in reply:
                continue
            if "error" in reply:
                raise RuntimeError(f"{command}: {reply['error']}")
            return reply.get("return")

    def _until(self, marker, timeout):
        self.cmd.settimeout(timeout)
        while marker not in self.cmd_buf:
            chunk = self.cmd.recv(65536)
            if not chunk:
                raise RuntimeError("guest channel closed")
            self.cmd_buf += chunk
        before, self.cmd_buf = self.cmd_buf.split(marker, 1)
        return before

    def wait_ready(self, timeout):
        self._until(b"@@READY\n", timeout)

    def sh(self, line, timeout=60):
        """Runs one shell line in the guest; returns (status, output)."""
        self.cmd.sendall(line.encode() + b"\n")
        out = self._until(b"@@END ", timeout)
        status = int(self._until(b"\n", timeout))
        return status, out.decode(errors="replace")

    def close(self):
        """Ends QEMU; returns what it said and, when it had ended on its own, how it ended."""
        ended = self.proc.poll()
        if ended is None:
            self.proc.kill()
        out = self.proc.communicate()[0].decode(errors="replace")
        return out, ended


# ---- what the test reads in the guest


def usb_devices(g):
    """{entry name: (idVendor, idProduct, authorized)} of /sys/bus/usb/devices/."""
    _, out = g.sh('for d in /sys/bus/usb/devices/*; do [ -f $d/idVendor ] && '
                  'echo "${d##*/} $(cat $d/idVendor) $(cat $d/idProduct) $(cat $d/authorized)"; done; true')
    return {f[0]: tuple(f[1:]) for f in (l.split() for l in out.splitlines()) if len(f) == 4}


def count_in_log(g, text):
    _, out = g.sh(f"cat {LOG} 2>/dev/null | grep -cF '{text}'")
    return int(out.strip() or 0)


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.3)
    raise RuntimeError("timed out waiting for " + what)


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, ok, what):
        print(("PASS: " if ok else "FAIL: ") + what, flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1


# Vendor and product ids of QEMU's emulated devices.
IDS = {"usb-kbd": ("0627", "0001"), "usb-storage": ("46f4", "0001"), "usb-bot": ("46f4", "0001"),
       "usb-uas": ("46f4", "0003"), "usb-mtp": ("46f4", "0004")}


def arrival(g, driver, port=None):
    """Returns a function that waits for the device plugged next and gives its entry in the
    guest's USB device tree: the new entry with the device's ids (QEMU may add a hub), on the
    given root port ("<bus>-<port>") when one was chosen."""
    before = set(usb_devices(g))

    def arrived():
        return [d for d, v in usb_devices(g).items() if d not in before and v[:2] == IDS[driver]
                and (port is None or d.endswith(f"-{port}"))]
    return lambda: wait_for(f"{driver} in the guest", arrived, 90)[0]


def plug(g, qid, driver, **props):
    wait = arrival(g, driver, props.get("port"))
    g.execute("device_add", driver=driver, bus="xhci.0", id=qid, **props)
    return wait()


def add_stick(g, work, qid, port, at=0.0):
    """Plugs a stick on a root port, not before the monotonic time `at`, without waiting for
    the guest; returns the waiter."""
    img = os.path.join(work, qid + ".img")
    with open(img, "wb") as f:
        f.truncate(4 << 20)
    g.execute("blockdev-add", driver="raw", **{"node-name": qid + "-disk"},
              file={"driver": "file", "filename": img})
    wait = arrival(g, "usb-storage", port)
    time.sleep(max(0.0, at - time.monotonic()))
    g.execute("device_add", driver="usb-storage", bus="xhci.0", id=qid, port=str(port),
              drive=qid + "-disk", serial=STICK_SERIAL)
    return wait


def add_scsi_storage(g, work, qid, driver, port, luns):
    """Plugs a USB storage device that carries SCSI disks of its own (usb-uas, usb-bot) on a root
    port, the way QEMU hot-plugs one: the USB device comes detached, gets a scsi-hd of its own
    4 MiB image on each of `luns` LUNs, and is then attached. Returns the waiter for its entry."""
    g.execute("device_add", driver=driver, bus="xhci.0", id=qid, port=str(port))
    for lun in range(luns):
        node = f"{qid}-disk{lun}"
        img = os.path.join(work, node + ".img")
        with open(img, "wb") as f:
            f.truncate(4 << 20)
        g.execute("blockdev-add", driver="raw", **{"node-name": node},
                  file={"driver": "file", "filename": img})
        g.execute("device_add", driver="scsi-hd", bus=qid + ".0", id=f"{qid}-lun{lun}",
                  lun=lun, drive=node)
    wait = arrival(g, driver, port)
    g.execute("qom-set", path="/machine/peripheral/" + qid, property="attached", value=True)
    return wait


def udev_disks(g, entry):
    """The properties of udev's "add" events of whole disks below the USB device `entry`, as
    udev sent them to the daemon (from the property monitor the scenario starts)."""
    _, out = g.sh("cat /tmp/blockprops.log")
    disks = []
    for block in out.split("\n\n"):
        props = dict(l.split("=", 1) for l in block.splitlines() if "=" in l)
        if (props.get("ACTION") == "add" and props.get("DEVTYPE") == "disk"
                and f"/{entry}/{entry}:" in props.get("DEVPATH", "")):
            disks.append(props)
    return disks


def wait_blocked(g, entry, timeout=60):
    """Waits until the guest reads "0" from the USB device's authorized file; a device that is
    not blocked in time is left to the checks, which say what udev made of it."""
    try:
        wait_for(f"{entry} to be blocked", lambda: usb_devices(g).get(entry, ("", "", ""))[2] == "0", timeout)
    except RuntimeError as e:
        print(f"NOTE: {e}", flush=True)


def wait_handled(g, events, timeout=60):
    """Waits until the daemon has finished handling `events` accepted events in all."""
    wait_for(f"{events} handled events", lambda: count_in_log(g, DONE) >= events, timeout)


def measure(g, entry, what="stick"):
    """From udevadm monitor's timestamps (the kernel's clock): udev's disk event to
    de-authorization (the kernel removes the disk while "0" is written), and how long the
    device's (first) block device existed. Returns the time of udev's disk event."""
    _, mon = g.sh("cat /tmp/monitor.log")
    ev = [m.groups() for m in re.finditer(r"^(KERNEL|UDEV)\s*\[([\d.]+)\]\s+(\w+)\s+(\S+)", mon, re.M)]
    under = f"/{entry}/{entry}:"
    disk = [(s, float(t), a, p) for s, t, a, p in ev if under in p and re.search(r"/block/sd[a-z]+$", p)]
    added = next((t for s, t, a, p in disk if s == "KERNEL" and a == "add"), None)
    udev = next((t for s, t, a, p in disk if s == "UDEV" and a == "add"), None)
    gone = next((t for s, t, a, p in disk if s == "KERNEL" and a == "remove"), None)
    if None in (added, udev):
        print("MEASURE: the monitor did not see the disk of " + entry)
        return None
    if gone is None:
        print(f"MEASURE: {what} {entry}: udev disk event at {udev:.3f}, its block device is still there")
        return udev
    print(f"MEASURE: {what} {entry}: udev disk event to de-authorization {gone - udev:.3f} s; "
          f"block device existed {gone - added:.3f} s (kernel add {added:.3f}, udev add {udev:.3f}, "
          f"removed {gone:.3f})", flush=True)
    return udev


def scenario(g, work, c):
    g.sh("/lib/systemd/systemd-udevd --daemon")
    g.sh("udevadm trigger --action=add && udevadm settle --timeout=120", timeout=180)
    g.sh("udevadm monitor --kernel --udev --subsystem-match=block --subsystem-match=usb "
         ">/tmp/monitor.log 2>&1 &")
    # What udev told the daemon of each block device, property by property.
    g.sh("udevadm monitor --udev --property --subsystem-match=block >/tmp/blockprops.log 2>&1 &")
    g.sh(f"{DAEMON} -t '&' >/tmp/daemon.out 2>&1 & echo $! >/tmp/daemon.pid")
    wait_for("the daemon to listen",
             lambda: count_in_log(g, "[Monitoring UEvent kernel message to user-space...]"), 60)
    time.sleep(1)  # the socket is bound right after that line

    kbd = plug(g, "kbd", "usb-kbd", port="1")

    # Two identical sticks, two seconds apart: both are blocked.
    wait1 = add_stick(g, work, "stick1", 2)
    wait2 = add_stick(g, work, "stick2", 3, at=time.monotonic() + 2)
    s1, s2 = wait1(), wait2()
    wait_handled(g, 2)
    devs = usb_devices(g)
    c.check(devs[s1][2] == "0", f"first stick {s1} blocked (authorized {devs[s1][2]})")
    c.check(devs[s2][2] == "0", f"second identical stick {s2}, plugged 2 s later, blocked "
                                f"(authorized {devs[s2][2]})")
    t1, t2 = measure(g, s1), measure(g, s2)
    if t1 and t2:
        print(f"MEASURE: the sticks' udev disk events came {t2 - t1:.3f} s apart", flush=True)
        if t2 - t1 >= 4:
            print("NOTE: more than 4 s apart (a slow guest): the second stick did not meet the "
                  "four-second repeat window this time")

    # The first stick pulled out, a third identical one plugged while the second is in: the
    # third is blocked and nothing else is written to.
    g.execute("device_del", id="stick1")
    wait_for("stick1 to go", lambda: s1 not in usb_devices(g), 60)
    before = usb_devices(g)
    writes = count_in_log(g, "Writing into authorized file")
    s3 = add_stick(g, work, "stick3", 4)()
    wait_handled(g, 3)
    after = usb_devices(g)
    c.check(after[s3][2] == "0", f"third identical stick {s3} blocked (authorized {after[s3][2]})")
    c.check(all(after.get(d) == v for d, v in before.items()),
            f"no other device changed: before {before}, after {after}")
    _, out = g.sh(f"grep -F 'Writing into authorized file' {LOG} | tail -n +{writes + 1}")
    written = re.findall(r'Writing into authorized file of "/sys/bus/usb/devices/" (\S+)"/', out)
    c.check(written == [s3], f"the daemon wrote to {s3}'s authorized file only: wrote to {written}")

    # An MTP device (libmtp's udev data marks it) is blocked; the keyboard stays usable.
    rootdir = os.path.join(work, "mtp")
    os.makedirs(rootdir, exist_ok=True)
    mtp = plug(g, "mtp", "usb-mtp", port="5", rootdir=rootdir, desc="QV phone")
    wait_handled(g, 4)
    devs = usb_devices(g)
    c.check(devs[mtp][2] == "0", f"MTP device {mtp} blocked (authorized {devs[mtp][2]})")
    c.check(devs[kbd][2] == "1", f"keyboard {kbd} still authorized ({devs[kbd][2]})")

    # Storage that carries SCSI disks of its own: a UAS disk (served by the uas driver, not
    # usb-storage) and a card reader with two LUNs (two disk events from one USB device). Each is
    # blocked, and the daemon writes to no other device's authorized file.
    writes = count_in_log(g, "Writing into authorized file")
    uas = add_scsi_storage(g, work, "uas", "usb-uas", 6, luns=1)()
    wait_blocked(g, uas)
    reader = add_scsi_storage(g, work, "reader", "usb-bot", 7, luns=2)()
    wait_blocked(g, reader)
    devs = usb_devices(g)
    for entry, what, luns, driver in ((uas, "UAS disk", 1, "uas"), (reader, "two-LUN reader", 2, "usb-storage")):
        disks = udev_disks(g, entry)
        for d in disks:
            print(f"UDEV: {what} {entry}: {d.get('DEVNAME')} DEVPATH={d.get('DEVPATH')} "
                  f"ID_TYPE={d.get('ID_TYPE')} ID_BUS={d.get('ID_BUS')} "
                  f"ID_USB_DRIVER={d.get('ID_USB_DRIVER')} ID_VENDOR_ID={d.get('ID_VENDOR_ID')} "
                  f"ID_MODEL_ID={d.get('ID_MODEL_ID')}", flush=True)
        c.check(len(disks) == luns and all(d.get("ID_USB_DRIVER") == driver for d in disks),
                f"{what} {entry}: udev saw {len(disks)} disk(s) of driver "
                f"{sorted({d.get('ID_USB_DRIVER') for d in disks})}, expected {luns} of {driver}")
        c.check(devs[entry][2] == "0", f"{what} {entry} blocked (authorized {devs[entry][2]})")
        measure(g, entry, what)
    c.check(devs[kbd][2] == "1", f"keyboard {kbd} still authorized ({devs[kbd][2]})")
    _, out = g.sh(f"grep -F 'Writing into authorized file' {LOG} | tail -n +{writes + 1}")
    written = set(re.findall(r'Writing into authorized file of "/sys/bus/usb/devices/" (\S+)"/', out))
    c.check(written == {uas, reader}, f"the daemon wrote to {uas}'s and {reader}'s authorized files only: "
                                      f"wrote to {sorted(written)}")

    # SIGTERM ends the daemon with status 0.
    status, out = g.sh('p=$(cat /tmp/daemon.pid); kill -TERM $p; wait $p; echo "status=$?"')
    c.check("status=0" in out, "SIGTERM ends the daemon with status 0: " + out.strip())


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.splitlines()[-1])
    tarball = sys.argv[1]
    if not shutil.which("qemu-system-x86_64"):
        skip("qemu-system-x86_64 is missing (Debian package qemu-system-x86)")
    started = time.monotonic()
    image = vmboot.make_image(os.path.join(HERE, "mkimage.sh"), "boot image")

    c = Checks()
    with tempfile.TemporaryDirectory(prefix="qvvm.") as work:
        daemon, usb_json = unpack_package(tarball, work)
        initrd = os.path.join(work, "initrd.gz")
        with open(initrd, "wb") as out, open(os.path.join(image, "base.cpio.gz"), "rb") as base:
            shutil.copyfileobj(base, out)
            out.write(run_initramfs(daemon, usb_json))
        try:
            g, _ = vmboot.boot(lambda accel: Guest(work, os.path.join(image, "vmlinuz"), initrd, accel),
                               lambda g, seconds: g.wait_ready(seconds), 120)
        except RuntimeError as e:
            print(f"FAIL: {e}")
            return 1
        try:
            scenario(g, work, c)
        except (OSError, RuntimeError, KeyError, ValueError) as e:
            c.check(False, f"scenario stopped: {e!r}")
        finally:
            for name, cmd in (("daemon log", f"cat {LOG}"), ("daemon output", "cat /tmp/daemon.out")):
                try:
                    if c.failed:
                        print(f"---- {name}\n" + g.sh(cmd, timeout=20)[1].replace("\0", " "))
                except (OSError, RuntimeError):
                    pass
            qemu_out, qemu_ended = g.close()
            if c.failed:
                if qemu_ended is not None:
                    print(f"---- QEMU had ended by itself, status {qemu_ended}")
                print("---- QEMU's output (last lines)\n" + "\n".join(qemu_out.splitlines()[-20:]))
                with open(g.console, errors="replace") as f:
                    print("---- guest console (last lines)\n" + "".join(f.readlines()[-40:]))
    print(f"vm test wall time {time.monotonic() - started:.1f} s")
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
