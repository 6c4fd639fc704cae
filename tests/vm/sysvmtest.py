#!/usr/bin/env python3
"""The service on a real systemd: boots Debian 12 (systemd as process 1, Debian's kernel, no
network) in QEMU from the cached disk of mksysimage.sh through a per-run copy-on-write overlay,
hands the built installer, uninstaller and daemon to the guest on a second disk laid out like an
unpack directory (with a report program that records its arguments), and checks in the guest
what an administrator sees: usbsetup installs and starts the service; the daemon runs in the
unit's cgroup with "-t" "&"; systemd-analyze accepts the unit; a restart leaves one daemon; the
service comes back by itself after a reboot and after its daemon was killed; a stop leaves the
unit inactive, not failed, after the daemon's own clean exit, and it stays stopped; unblock leaves systemd knowing nothing of the service. Exits 77
(skip) when QEMU or the image cannot be had, unless CI is set.
Usage: sysvmtest.py DAEMON USBSETUP UNBLOCK USB_JSON"""

import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

import vmboot
import vmtest
from vmtest import Checks, needed_libraries, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT = "/usr/local/halvornagent"
DAEMON = AGENT + "/data/usb/qvusbagent"
LOG = AGENT + "/logs/qvagentusb0.log"
SERVICE = "qvserviceusb.service"
UNIT = "/etc/systemd/system/" + SERVICE
WANTS = ["/etc/systemd/system/multi-user.target.wants/" + SERVICE,
         "/etc/systemd/system/default.target.wants/" + SERVICE]
UNPACK = "/root/unpack"
REPORTS = "/var/tmp/qvusbreport.calls"
EXITED = "Exiting monitor mode..."


class Machine(vmtest.Guest):
    """The guest with its root overlay and the payload disk; only the command channel, no QMP.
    The guest may reboot: QEMU restarts it and the channel answers "@@READY" again."""

    APPEND = "console=ttyS0 quiet systemd.unit=multi-user.target systemd.show_status=0"

    def __init__(self, work, image, payload, accel):
        self.work = work
        self.cmd_path = os.path.join(work, "cmd.sock")
        self.console = os.path.join(work, "console.log")
        overlay = os.path.join(work, "root.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", os.path.join(image, "root.raw"),
                        "-F", "raw", overlay], check=True)
        args = ["qemu-system-x86_64", "-accel", accel, "-m", "1024", "-smp", "2", "-nic", "none",
                "-display", "none", "-monitor", "none",
                "-kernel", os.path.join(image, "vmlinuz"), "-initrd", os.path.join(image, "initrd.gz"),
                "-append", self.APPEND,
                "-drive", f"file={overlay},format=qcow2,if=virtio",
                "-drive", f"file={payload},format=raw,if=virtio,readonly=on",
                "-serial", "file:" + self.console,
                "-serial", f"unix:{self.cmd_path},server=on,wait=off"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.cmd = self._connect(self.cmd_path)
        self.cmd_buf = b""

    def out(self, line, timeout=60):
        return self.sh(line, timeout)[1].strip()


def payload_disk(work, daemon, usbsetup, unblock, usb_json):
    """An ext4 image holding "root/" (the agent's settings and directory, and the programs'
    libraries a minimal Debian lacks, copied in without replacing any) and "unpack/"."""
    top = os.path.join(work, "payload")

    def put(path, data, mode=0o644):
        full = os.path.join(top, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, mode)

    def host(path):
        with open(path, "rb") as f:
            return f.read()

    put("/root/etc/halvornagent/qvagentsettings.json",
        json.dumps({"DIRECTORY_PATH": AGENT}, indent="\t").encode())
    put("/root" + AGENT + "/bin/vavideved", b"#!/bin/sh\nexit 0\n", 0o755)
    for d in ("logs", "conf"):
        os.makedirs(os.path.join(top, "root" + AGENT, d), exist_ok=True)
    for lib in sorted({l for p in (daemon, usbsetup, unblock) for l in needed_libraries(p)}):
        # The file under the name the loader looks for, in the real directory (the guest's
        # /lib is a link to /usr/lib, which a copied "lib" folder would collide with).
        put("/root" + os.path.join(os.path.realpath(os.path.dirname(lib)), os.path.basename(lib)),
            host(lib), 0o755)
    for name, path in (("qvusbagent", daemon), ("usbsetup", usbsetup), ("unblock", unblock)):
        put("/unpack/" + name, host(path), 0o755)
    put("/unpack/usb.json", host(usb_json))
    put("/unpack/qvusbreport", f'#!/bin/sh\necho "$*" >> {REPORTS}\n'.encode(), 0o755)

    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(top) for f in fs)
    image = os.path.join(work, "payload.img")
    with open(image, "wb") as f:
        f.truncate(size + (32 << 20))
    subprocess.run(["mkfs.ext4", "-q", "-F", "-d", top, image], check=True)
    return image


def daemons(g):
    """Process ids of running daemons (by process name, so the probe never counts itself)."""
    return g.out("pgrep -x qvusbagent; true").split()


def exits_logged(g):
    return int(g.out(f"grep -cF {shlex.quote(EXITED)} {LOG} 2>/dev/null; true") or 0)


def check_running(g, c, when):
    """Active, enabled, one daemon, in the unit's cgroup, with the unit's arguments."""
    c.check(g.out(f"systemctl is-active {SERVICE}") == "active", f"{when}: the service is active")
    c.check(g.out(f"systemctl is-enabled {SERVICE}") == "enabled", f"{when}: the service is enabled")
    try:
        pids = wait_for("the daemon", lambda: daemons(g), 30)
    except RuntimeError:
        pids = []
    main = g.out(f"systemctl show -p MainPID --value {SERVICE}")
    c.check(pids == [main], f"{when}: exactly one daemon, the unit's main process: {pids}, MainPID {main}")
    cgroup = g.out(f"systemctl show -p ControlGroup --value {SERVICE}")
    own = g.out(f"cat /proc/{main}/cgroup")
    c.check(cgroup == "/system.slice/" + SERVICE and own == "0::" + cgroup,
            f"{when}: the daemon runs in the unit's cgroup ({own!r}, unit {cgroup!r})")
    argv = g.out(f"tr '\\0' '\\n' < /proc/{main}/cmdline").splitlines()
    c.check(argv == [DAEMON, "-t", "&"], f"{when}: the daemon's arguments: {argv}")
    return main


def scenario(g, c):
    status, out = g.sh(f"mkdir -p /mnt/qv && mount -o ro /dev/vdb /mnt/qv && cp -an /mnt/qv/root/. / && "
                       f"cp -a /mnt/qv/unpack {UNPACK} && umount /mnt/qv")
    if status != 0:
        raise RuntimeError("the payload could not be installed: " + out)

    status, out = g.sh(f"cd {UNPACK} && ./usbsetup", timeout=120)
    c.check(status == 0, f"usbsetup exits 0 (status {status}) {out.strip()}")
    c.check(g.out(f"cat {REPORTS}").splitlines() == ["block"], "usbsetup reports \"block\"")
    first = check_running(g, c, "after usbsetup")

    status, out = g.sh(f"systemd-analyze verify {UNIT}", timeout=120)
    c.check(status == 0 and out.strip() == "", f"systemd-analyze verify is clean (status {status}) {out.strip()}")

    g.sh(f"systemctl restart {SERVICE}", timeout=120)
    restarted = check_running(g, c, "after a restart")
    c.check(restarted != first, f"the restart started a new daemon ({first} -> {restarted})")

    g.cmd.sendall(b"systemctl reboot\n")
    started = time.monotonic()
    g.wait_ready(300)
    print(f"guest rebooted in {time.monotonic() - started:.1f} s", flush=True)
    rebooted = check_running(g, c, "after a reboot")

    # A crashed daemon comes back by itself, in a new process of the same unit.
    g.sh(f"kill -9 {rebooted}")
    try:
        wait_for("the restarted daemon", lambda: [p for p in daemons(g) if p != rebooted], 40)
    except RuntimeError:
        pass
    revived = check_running(g, c, "after the daemon was killed with signal 9")
    c.check(revived != rebooted, f"the service manager started a new daemon ({rebooted} -> {revived})")

    exits = exits_logged(g)
    status, out = g.sh(f"systemctl stop {SERVICE}", timeout=120)
    c.check(status == 0, f"systemctl stop exits 0 (status {status}) {out.strip()}")
    state = [g.out(f"systemctl show -p {p} --value {SERVICE}") for p in ("ActiveState", "Result")]
    c.check(state == ["inactive", "success"], f"after a stop the unit is inactive, not failed: {state}")
    c.check(SERVICE not in g.out("systemctl --failed --no-legend --plain"), "after a stop no failed unit is listed")
    c.check(daemons(g) == [], f"after a stop no daemon runs: {daemons(g)}")
    c.check(exits_logged(g) == exits + 1, f"the daemon logged {EXITED!r} as it stopped")
    # Longer than the restart delay: a stopped service is not brought back.
    time.sleep(12)
    c.check(g.out(f"systemctl is-active {SERVICE}; true") == "inactive" and daemons(g) == [],
            f"a stopped service stays stopped: {g.out(f'systemctl is-active {SERVICE}; true')}, {daemons(g)}")

    # The uninstaller meets a running service, as on a machine in use.
    g.sh(f"systemctl start {SERVICE}", timeout=120)
    wait_for("the daemon", lambda: daemons(g), 30)
    status, out = g.sh(f"cd {UNPACK} && ./unblock", timeout=120)
    c.check(status == 0, f"unblock exits 0 (status {status}) {out.strip()}")
    c.check(g.out(f"cat {REPORTS}").splitlines() == ["block", "unblock"], "unblock reports \"unblock\"")
    status, out = g.sh(f"systemctl status {SERVICE}")
    c.check(status == 4 and "could not be found" in out,
            f"after unblock systemctl status says the unit is not found (status {status}) {out.strip()}")
    c.check(SERVICE not in g.out("systemctl --failed --no-legend --plain"),
            "after unblock systemctl --failed does not list the unit")
    listed = g.out(f"systemctl list-units --all --no-legend --plain {SERVICE}")
    c.check(listed == "", f"after unblock systemd holds no unit of that name: {listed!r}")
    c.check(daemons(g) == [], f"after unblock no daemon runs: {daemons(g)}")
    left = g.out(" ".join(f"[ -e {p} ] || [ -L {p} ] && echo {p};" for p in [UNIT] + WANTS) + " true")
    c.check(left == "", f"after unblock no unit file or wants link is left: {left!r}")


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.splitlines()[-1])
    daemon, usbsetup, unblock, usb_json = sys.argv[1:]
    vmboot.need_tools("qemu-system-x86_64", "qemu-img", "mkfs.ext4")
    started = time.monotonic()
    image = vmboot.make_image(os.path.join(HERE, "mksysimage.sh"), "system image")

    c = Checks()
    with tempfile.TemporaryDirectory(prefix="qvsysvm.") as work:
        payload = payload_disk(work, daemon, usbsetup, unblock, usb_json)
        vmboot.run_guest(c, lambda accel: Machine(work, image, payload, accel), lambda g: scenario(g, c),
                         [("journal of the service", f"journalctl -b -o short-monotonic -u {SERVICE}"),
                          ("daemon log", f"tail -n 40 {LOG}"),
                          ("installer log", f"tail -n 40 {AGENT}/logs/qvwrapperusb0.log")], 40)
    print(f"system vm test wall time {time.monotonic() - started:.1f} s")
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
