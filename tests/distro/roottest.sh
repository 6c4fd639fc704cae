#!/usr/bin/env bash
# The add-on's package on another Debian release: takes the cached minimal root file system of
# SUITE and ARCH (mkroot.sh builds it when missing) and runs the demo program over it (a
# copy-on-write overlay in its own mount, pid and network namespaces): the tarball is unpacked
# there, usbsetup installs it and the init script starts the daemon, which de-authorizes a
# simulated USB stick after its uevent and reports "block" to the emulator over TLS; unblock
# exits 0, leaves no daemon and reports "unblock". Programs that the release's libraries cannot
# run fail the test. Exits 77 (skip) when the root or the sandbox cannot be had, unless CI is set.
# Usage: roottest.sh SUITE ARCH DEMO TARBALL
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: roottest.sh SUITE ARCH DEMO TARBALL" >&2; exit 2; }
suite=$1 arch=$2 demo=$3 tarball=$4
in_ci() { case "${CI:-}" in "" | 0 | false) return 1 ;; *) return 0 ;; esac; }

status=0
root=$("$(dirname "$0")/mkroot.sh" "$suite" "$arch") || status=$?
if [ "$status" -eq 77 ]; then
  if in_ci; then
    echo "FAIL (CI must run this test): no $suite $arch root file system (see above)"
    exit 1
  fi
  echo "SKIP: no $suite $arch root file system (see above)"
  exit 77
fi
[ "$status" -eq 0 ] || { echo "FAIL: mkroot.sh $suite $arch failed with status $status"; exit 1; }
exec "$demo" --root "$root" --tarball "$tarball" --no-sweep
