#!/usr/bin/env python3
"""The service on a real SysV init: boots Debian 12 (sysvinit as process 1, booting by insserv's
dependency records through startpar, no systemd, no network) in QEMU from the cached disk of
mksysvimage.sh through a per-run copy-on-write overlay, hands the add-on's tarball to the guest,
unpacks it there (its report program replaced by one that records its arguments: no server runs)
and checks in the guest what an administrator sees: usbsetup installs and starts the service, the
init script and its links are registered with insserv; "service qvserviceusb status" exits 0 with
"Running : <pid>" and 3 with "Stopped"; stop, start and restart leave one daemon and a stop ends
it through its clean exit; after a reboot exactly one daemon runs, started by the boot's rc, and
the reboot's shutdown stopped the old one through the script; unblock leaves no link, insserv
record, script, daemon or daemon file. Install and uninstall run twice. Exits 77 (skip) when QEMU
or the image cannot be had, unless CI is set.
Usage: sysvinittest.py TARBALL"""

import json
import os
import shlex
import subprocess
import sys
import tarfile
import tempfile
import time

import sysvmtest
import vmboot
from vmtest import Checks, needed_libraries, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT = "/usr/local/halvornagent"
DATA = AGENT + "/data/usb/"
LOG = AGENT + "/logs/qvagentusb0.log"
SERVICE = "qvserviceusb"
SCRIPT = "/etc/init.d/" + SERVICE
START_LEVELS = "235"
STOP_LEVELS = "016"
REPORTS = "/var/tmp/qvusbreport.calls"
EXITED = "Exiting monitor mode..."
STOPPING = "Stopping USB block"  # what "qvusbagent -p", the script's stop, logs first


class Machine(sysvmtest.Machine):
    """The SysV guest: the same machine as the real-systemd one, booting sysvinit."""

    APPEND = "console=ttyS0 quiet"


def payload_disk(work, tarball):
    """An ext4 image holding "root/" (the agent's settings and directory, and the libraries of
    the package's programs that a minimal Debian lacks, copied in without replacing any), the
    tarball as "package.tar.gz" and the report stand-in "qvusbreport"."""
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

    # The programs as packed, to find the libraries they load.
    unpacked = os.path.join(work, "unpacked")
    with tarfile.open(tarball) as t:
        names = t.getnames()
        t.extractall(unpacked, filter="data")
    folder = names[0].split("/")[0]
    programs = [os.path.join(unpacked, folder, p) for p in ("qvusbagent", "usbsetup", "unblock")]

    put("/root/etc/halvornagent/qvagentsettings.json",
        json.dumps({"DIRECTORY_PATH": AGENT}, indent="\t").encode())
    put("/root" + AGENT + "/bin/vavideved", b"#!/bin/sh\nexit 0\n", 0o755)
    for d in ("logs", "conf"):
        os.makedirs(os.path.join(top, "root" + AGENT, d), exist_ok=True)
    for lib in sorted({l for p in programs for l in needed_libraries(p)}):
        # Under the name the loader looks for, in the real directory (the guest's /lib is a
        # link to /usr/lib, which a copied "lib" folder would collide with).
        put("/root" + os.path.join(os.path.realpath(os.path.dirname(lib)), os.path.basename(lib)),
            host(lib), 0o755)
    put("/package.tar.gz", host(tarball))
    put("/qvusbreport", f'#!/bin/sh\necho "$*" >> {REPORTS}\n'.encode(), 0o755)

    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(top) for f in fs)
    image = os.path.join(work, "payload.img")
    with open(image, "wb") as f:
        f.truncate(size + (32 << 20))
    subprocess.run(["mkfs.ext4", "-q", "-F", "-d", top, image], check=True)
    return image, "/root/" + folder


def daemons(g):
    """Process ids of running daemons (by process name, so the probe never counts itself)."""
    return g.out("pgrep -x qvusbagent; true").split()


def one_daemon(g, c, when, old=None):
    """Waits for a daemon other than `old` and checks that it is the only one; returns it."""
    try:
        pids = wait_for("the daemon", lambda: [p for p in daemons(g) if p != old], 60)
    except RuntimeError:
        pids = []
    pids = daemons(g)
    c.check(len(pids) == 1 and pids[0] != old, f"{when}: exactly one daemon, a new one: {pids} (before: {old})")
    return pids[0] if pids else None


def status(g, c, when, pid):
    """`service qvserviceusb status`: 0 and the daemon's id while it runs, 3 and "Stopped" when not."""
    code, out = g.sh(f"service {SERVICE} status")
    if pid is None:
        c.check(code == 3 and out.strip() == "Stopped", f"{when}: status exits 3, \"Stopped\" (status {code}) {out.strip()!r}")
    else:
        c.check(code == 0 and out.strip() == f"Running : {pid}",
                f"{when}: status exits 0, \"Running : {pid}\" (status {code}) {out.strip()!r}")


def log_lines(g):
    return g.out(f"cat {LOG} 2>/dev/null; true").splitlines()


def links(g):
    """{run-level directory entry: its target} of every entry that names or targets the service."""
    out = g.out("find /etc/rc?.d -mindepth 1 -maxdepth 1 -printf '%p %l\\n'")
    return {l: t for l, t in (line.split(" ", 1) for line in out.splitlines()) if SERVICE in l + t}


def insserv_records(g):
    """insserv's dependency files (which rc and startpar read) that name the service."""
    return g.out(f"grep -lw {SERVICE} /etc/init.d/.depend.* 2>/dev/null; true").split()


def check_registered(g, c, when):
    """The script, one start link in each of the levels 2, 3 and 5 and one stop link in each of
    0, 1 and 6, all to the script, and the service in insserv's start and stop records."""
    code, out = g.sh(f"[ -L {SCRIPT} ] && [ -x {SCRIPT} ] && bash -n {SCRIPT}")
    c.check(code == 0, f"{when}: {SCRIPT} is a link to an executable script bash accepts {out.strip()}")
    found = links(g)
    for level in "0123456":
        mine = sorted(os.path.basename(l) for l in found if l.startswith(f"/etc/rc{level}.d/"))
        kind = "S" if level in START_LEVELS else "K" if level in STOP_LEVELS else None
        ok = (len(mine) == 1 and mine[0][0] == kind and mine[0].endswith(SERVICE)) if kind else mine == []
        c.check(ok, f"{when}: /etc/rc{level}.d holds {'one ' + kind + ' link' if kind else 'no link'}: {mine}")
    targets = {os.path.normpath(os.path.join("/etc/rc0.d", t)) for t in found.values()}
    c.check(targets == {SCRIPT}, f"{when}: every link points at {SCRIPT}: {sorted(targets)}")
    records = insserv_records(g)
    c.check({"/etc/init.d/.depend.start", "/etc/init.d/.depend.stop"} <= set(records),
            f"{when}: insserv's start and stop records hold the service: {records}")


def check_removed(g, c, when):
    c.check(links(g) == {}, f"{when}: no run-level link names or targets the service: {links(g)}")
    left = g.out(f"[ -e {SCRIPT} ] || [ -L {SCRIPT} ] && echo {SCRIPT}; true")
    c.check(left == "", f"{when}: no {SCRIPT}")
    c.check(insserv_records(g) == [], f"{when}: no insserv record names the service: {insserv_records(g)}")
    c.check(daemons(g) == [], f"{when}: no daemon runs: {daemons(g)}")
    files = g.out(f"cd {DATA} && ls -d qvusbagent usb.json 2>/dev/null; true").split()
    c.check(files == [], f"{when}: no daemon or policy left in {DATA}: {files}")


def exits_logged(g):
    return sum(EXITED in l for l in log_lines(g))


def stop(g, c, when):
    exits = exits_logged(g)
    code, out = g.sh(f"service {SERVICE} stop", timeout=120)
    c.check(code == 0, f"{when}: service stop exits 0 (status {code}) {out.strip()}")
    try:
        wait_for("the daemon's end", lambda: daemons(g) == [], 60)
    except RuntimeError:
        pass
    c.check(daemons(g) == [], f"{when}: no daemon runs after the stop: {daemons(g)}")
    c.check(exits_logged(g) == exits + 1, f"{when}: the daemon logged {EXITED!r} once as it stopped")


def reboot(g, c, pid):
    """Reboots the guest; checks the shutdown's stop of `pid` through the script and that the
    boot started exactly one daemon. Returns the new daemon."""
    before = len(log_lines(g))
    g.cmd.sendall(b"reboot\n")
    started = time.monotonic()
    g.wait_ready(300)
    print(f"guest rebooted in {time.monotonic() - started:.1f} s", flush=True)

    new = one_daemon(g, c, "after a reboot", pid)
    status(g, c, "after a reboot", new)
    # Started by the boot: under init's "rc 2" (init hands the run level's scripts its own
    # environment: previous level N, the boot; "service" clears it), and before the channel,
    # which init starts only once rc is done.
    env = g.out(f"tr '\\0' '\\n' < /proc/{new}/environ; true").splitlines() if new else []
    c.check("PREVLEVEL=N" in env and "RUNLEVEL=2" in env,
            f"after a reboot the daemon came from the boot's run level 2: {[e for e in env if 'LEVEL' in e]}")
    ticks = g.out(f"echo $(cut -d' ' -f22 /proc/{new}/stat) $(cut -d' ' -f22 /proc/$QV_CHANNEL_PID/stat)").split() if new else []
    c.check(len(ticks) == 2 and int(ticks[0]) <= int(ticks[1]),
            f"after a reboot the daemon started before the boot ended (start ticks daemon, channel: {ticks})")
    starts = g.out("cat /etc/init.d/.depend.start")
    c.check(any(l.startswith("TARGETS") and SERVICE in l.split() for l in starts.splitlines()),
            "the service is one of the start targets rc hands to startpar")

    # The shutdown ran the script's stop ("qvusbagent -p") and the old daemon exited cleanly
    # before the new one started.
    lines = log_lines(g)[before:]
    at = lambda text, after=-1: next((i for i, l in enumerate(lines) if text in l and i > after), None)
    stopping = at(STOPPING)
    exited = at(EXITED, -1 if stopping is None else stopping)
    restarted = at("Started logging", len(lines) if exited is None else exited)
    c.check(stopping is not None and exited is not None and restarted is not None
            and sum(EXITED in l for l in lines) == 1,
            f"at the reboot the script stopped the daemon, which logged {EXITED!r} before the new boot's "
            f"daemon started (lines {stopping}, {exited}, {restarted} of {len(lines)} new)")
    return new


def install(g, c, unpack, when, reports):
    code, out = g.sh(f"cd {unpack} && ./usbsetup", timeout=120)
    c.check(code == 0, f"{when}: usbsetup exits 0 (status {code}) {out.strip()}")
    c.check(g.out(f"cat {REPORTS}").splitlines() == reports, f"{when}: usbsetup reports \"block\"")
    check_registered(g, c, when)
    pid = one_daemon(g, c, when)
    status(g, c, when, pid)
    return pid


def unblock(g, c, unpack, when, reports):
    code, out = g.sh(f"cd {unpack} && ./unblock", timeout=120)
    c.check(code == 0, f"{when}: unblock exits 0 (status {code}) {out.strip()}")
    c.check(g.out(f"cat {REPORTS}").splitlines() == reports, f"{when}: unblock reports \"unblock\"")
    check_removed(g, c, when)


def scenario(g, c, unpack):
    # The package's own report program needs a server; the stand-in records what it was asked.
    code, out = g.sh("mkdir -p /mnt/qv && mount -o ro /dev/vdb /mnt/qv && cp -an /mnt/qv/root/. / && "
                     f"tar -xzf /mnt/qv/package.tar.gz -C /root && cp -f /mnt/qv/qvusbreport {unpack}/ && "
                     "umount /mnt/qv")
    if code != 0:
        raise RuntimeError("the payload could not be installed: " + out)
    has_systemctl = g.out("command -v systemctl; true")
    c.check(has_systemctl == "" and g.out("readlink /proc/1/exe") == "/usr/sbin/init",
            f"the guest runs sysvinit without systemd ({has_systemctl!r})")

    pid = install(g, c, unpack, "first install", ["block"])
    stop(g, c, "a stop")
    status(g, c, "after a stop", None)
    code, out = g.sh(f"service {SERVICE} start", timeout=120)
    c.check(code == 0, f"service start exits 0 (status {code}) {out.strip()}")
    pid = one_daemon(g, c, "after a start", pid)
    status(g, c, "after a start", pid)

    exits = exits_logged(g)
    code, out = g.sh(f"service {SERVICE} restart", timeout=120)
    c.check(code == 0, f"service restart exits 0 (status {code}) {out.strip()}")
    pid = one_daemon(g, c, "after a restart", pid)
    status(g, c, "after a restart", pid)
    c.check(exits_logged(g) == exits + 1, f"the restart's stop logged {EXITED!r} once")

    reboot(g, c, pid)
    # The uninstaller meets the running service, as on a machine in use.
    unblock(g, c, unpack, "first unblock", ["block", "unblock"])

    install(g, c, unpack, "second install", ["block", "unblock", "block"])
    unblock(g, c, unpack, "second unblock", ["block", "unblock", "block", "unblock"])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.splitlines()[-1])
    tarball = sys.argv[1]
    vmboot.need_tools("qemu-system-x86_64", "qemu-img", "mkfs.ext4")
    if not os.path.isfile(tarball):
        print(f"FAIL: no package {tarball} (the usbpackage target makes it)", flush=True)
        return 1
    started = time.monotonic()
    image = vmboot.make_image(os.path.join(HERE, "mksysvimage.sh"), "SysV system image")

    c = Checks()
    with tempfile.TemporaryDirectory(prefix="qvsysvinit.") as work:
        payload, unpack = payload_disk(work, tarball)
        vmboot.run_guest(c, lambda accel: Machine(work, image, payload, accel), lambda g: scenario(g, c, unpack),
                         [("daemon log", f"tail -n 60 {LOG}"),
                          ("installer log", f"tail -n 60 {AGENT}/logs/qvwrapperusb0.log"),
                          ("run-level links", "ls -l /etc/rc?.d | grep -e qvservice -e '^/'"),
                          ("insserv start records", "cat /etc/init.d/.depend.start")], 60)
    print(f"SysV vm test wall time {time.monotonic() - started:.1f} s")
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
