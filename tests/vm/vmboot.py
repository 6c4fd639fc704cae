"""What every virtual-machine test shares: the cached image made by its build script (built once,
before the scenario's own time limits start), and the boot under KVM when a guest really boots
under it, else under emulation. Some machines have a /dev/kvm that root can open but under
which no guest ever boots: KVM gets a short try and the boot falls back to emulation (TCG). Where
the processor shows no virtualisation extension at all, the try is known to fail and is skipped."""

import os
import shutil
import subprocess
import sys
import time

SKIP = 77
KVM_TRY = 30  # seconds a boot under KVM gets before the test falls back to emulation


def in_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


def skip(why):
    """A skip, except under CI, where this test must run."""
    print(("FAIL (CI must run this test): " if in_ci() else "SKIP: ") + why, flush=True)
    sys.exit(1 if in_ci() else SKIP)


def make_image(script, what):
    """Runs an image build script (which waits for any other build of the same image and
    prints the image's folder last) and returns the folder; skips when the image cannot be had."""
    started = time.monotonic()
    mk = subprocess.run([script], stdout=subprocess.PIPE, text=True)
    if mk.returncode == SKIP:
        skip(f"the {what} cannot be built (see above)")
    if mk.returncode != 0:
        print(f"FAIL: {os.path.basename(script)} failed with status {mk.returncode}", flush=True)
        sys.exit(1)
    image = mk.stdout.strip().splitlines()[-1]
    print(f"{what} {image} ready after {time.monotonic() - started:.1f} s", flush=True)
    return image


def cpu_virtualizes(cpuinfo="/proc/cpuinfo"):
    """Whether the processor shows a hardware virtualisation extension (Intel's vmx, AMD's svm),
    without which KVM cannot run a guest even where /dev/kvm can be opened."""
    try:
        with open(cpuinfo) as f:
            for line in f:
                if line.startswith("flags"):
                    flags = line.split(":", 1)[1].split()
                    return "vmx" in flags or "svm" in flags
    except OSError:
        pass
    return False


def accelerators():
    # QV_VM_ACCEL=kvm,tcg forces the order, e.g. to watch the fallback on a machine without KVM.
    forced = os.environ.get("QV_VM_ACCEL", "")
    if forced:
        return forced.split(",")
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return ["tcg"]
    if not cpu_virtualizes():
        print("/dev/kvm is there but the processor shows no vmx or svm flag: no KVM try", flush=True)
        return ["tcg"]
    return ["kvm", "tcg"]


def boot(start, ready, timeout):
    """Starts a guest with start(accel) and waits for it with ready(guest, seconds): under KVM
    for KVM_TRY seconds, then under emulation for `timeout` seconds. The guest of a failed try
    is closed (start must make a fresh one each time). Returns (guest, accel)."""
    for accel in accelerators():
        began = time.monotonic()
        g = start(accel)
        try:
            ready(g, KVM_TRY if accel == "kvm" else timeout)
            print(f"guest up under {accel} after {time.monotonic() - began:.1f} s", flush=True)
            return g, accel
        except (OSError, RuntimeError) as e:
            g.close()
            with open(g.console, errors="replace") as f:
                print(f"no boot under {accel} in {time.monotonic() - began:.1f} s: {e!r}\n"
                      "---- guest console\n" + f.read()[-3000:], flush=True)
    raise RuntimeError("the guest did not boot")


def need_tools(*tools):
    """Skips (fails under CI) when a program the test drives is missing."""
    for tool in tools:
        if not shutil.which(tool):
            skip(f"{tool} is missing (scripts/setup installs it)")


def run_guest(checks, start, scenario, dumps, console_lines):
    """Boots a guest made by start(accel) (which waits for its command channel) and runs
    scenario(guest). A stopped scenario counts as a failed check. After a failure the outputs of
    the (name, command) pairs of dumps, run in the guest, and the console's last lines are
    printed; the guest is always closed."""
    g = None
    try:
        booted = time.monotonic()
        g, _ = boot(start, lambda g, seconds: g.wait_ready(seconds), 300)
        print(f"boot took {time.monotonic() - booted:.1f} s", flush=True)
        scenario(g)
    except (OSError, RuntimeError, ValueError) as e:
        checks.check(False, f"scenario stopped: {e!r}")
    finally:
        if g is not None and checks.failed:
            for name, cmd in dumps:
                try:
                    print(f"---- {name}\n" + g.sh(cmd, timeout=30)[1])
                except (OSError, RuntimeError):
                    pass
        if g is not None:
            g.close()
            if checks.failed:
                with open(g.console, errors="replace") as f:
                    print("---- guest console (last lines)\n" + "".join(f.readlines()[-console_lines:]))
