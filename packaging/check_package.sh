#!/bin/bash
# Checks the add-on's tarball as an administrator receives it: exactly the expected entries below
# the one top directory, owned by root, programs 0755 and data 0644, programs that are executables of the
# build's architecture and fully static (no program interpreter, no shared library needed: they run
# on endpoints of any distribution and load nothing from them), and manual pages that name the
# package's version and that groff renders without a single warning.
# Usage: check_package.sh TARBALL ARCH READELF GROFF [LINKAGE]   (ARCH: amd64, i386, arm64, ...;
# LINKAGE: "static", the default and what ships, or "dynamic" for the sanitizer builds' package)
# Every problem is printed; the exit status is 1 when there was any.
set -u
tarball=$1 arch=$2 readelf=$3 groff=$4 linkage=${5:-static}
export LC_ALL=C

problems=0
problem() { echo "FAIL: $*"; problems=$((problems + 1)); }

top=$(basename "$tarball" .tar.gz)
programs=(qvusbagent qvusbreport usbsetup unblock)
pages=(man/man8/qvusbagent.8 man/man8/qvusbreport.8 man/man8/usbsetup.8 man/man8/unblock.8)
data=(usb.json README "${pages[@]}")
directories=(man man/man8)

declare -A expected  # entry below the top directory -> mode as tar lists it
expected["/"]=drwxr-xr-x
for d in "${directories[@]}"; do expected["/$d/"]=drwxr-xr-x; done
for p in "${programs[@]}"; do expected["/$p"]=-rwxr-xr-x; done
for f in "${data[@]}"; do expected["/$f"]=-rw-r--r--; done

listing=$(tar -tvzf "$tarball") || { echo "FAIL: cannot list $tarball"; exit 1; }
declare -A seen
while read -r mode owner _size _date _time name rest; do
  if [ -n "$rest" ]; then problem "unexpected entry (link?): $name $rest"; continue; fi
  if [ "${name#"$top"/}" = "$name" ] && [ "$name" != "$top/" ]; then
    problem "entry outside $top/: $name"
    continue
  fi
  entry=${name#"$top"}
  seen["$entry"]=1
  [ "$owner" = 0/0 ] || problem "$name belongs to $owner, expected 0/0 (root)"
  if [ -z "${expected["$entry"]+x}" ]; then
    problem "unexpected entry: $name"
  elif [ "$mode" != "${expected["$entry"]}" ]; then
    problem "$name has mode $mode, expected ${expected["$entry"]}"
  fi
done <<<"$listing"
for entry in "${!expected[@]}"; do
  [ -n "${seen["$entry"]+x}" ] || problem "missing entry: $top$entry"
done

case $arch in
  amd64) machine="Advanced Micro Devices X86-64" class=ELF64 ;;
  i386) machine="Intel 80386" class=ELF32 ;;
  arm64) machine="AArch64" class=ELF64 ;;
  *) machine="" class="" ;;
esac

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$tarball" -C "$unpacked" || { echo "FAIL: cannot unpack $tarball"; exit 1; }
dir=$unpacked/$top

for p in "${programs[@]}"; do
  [ -f "$dir/$p" ] || continue  # already reported as missing
  header=$("$readelf" -h "$dir/$p" 2>&1) || { problem "$p is not an ELF file"; continue; }
  dynamic=$("$readelf" -d "$dir/$p" 2>&1)
  interpreter=$("$readelf" -l "$dir/$p" | grep -o 'program interpreter: [^]]*')
  if [ "$linkage" = static ]; then
    # A static executable is of type EXEC, or DYN when it is position-independent (static-pie),
    # which its dynamic section marks PIE, where a shared library has no such flag.
    grep -Eq 'Type: +EXEC' <<<"$header" || { grep -Eq 'Type: +DYN' <<<"$header" && grep -Eq 'Flags:.* PIE' <<<"$dynamic"; } ||
      problem "$p is not an executable"
    [ -z "$interpreter" ] || problem "$p is not static: it asks for a $interpreter"
    needed=$(grep -o 'Shared library: \[[^]]*\]' <<<"$dynamic" | tr '\n' ' ')
    [ -z "$needed" ] || problem "$p is not static: it needs $needed"
  else
    # A position-independent executable is of type DYN; what tells it from a library is the
    # interpreter it asks for.
    grep -Eq 'Type: +(EXEC|DYN)' <<<"$header" && [ -n "$interpreter" ] || problem "$p is not an executable"
  fi
  if [ -n "$machine" ]; then
    grep -Eq "Class: +$class\$" <<<"$header" || problem "$p is not $class"
    grep -Eq "Machine: +$machine\$" <<<"$header" || problem "$p is not built for $machine"
  fi
done

# The version the package's name gives, which the pages' headers must name too.
version=${top#qvusb-}
version=${version%-"$arch"}

for page in "${pages[@]}"; do
  [ -f "$dir/$page" ] || continue
  header=$(head -n 1 "$dir/$page")
  [[ $header == ".TH "*" 8 "*" \"qvusb $version\" "* ]] || problem "$page does not name qvusb $version: $header"
  warnings=$("$groff" -man -ww -z -Tutf8 "$dir/$page" 2>&1) || problem "groff fails on $page"
  [ -z "$warnings" ] || problem "groff warns about $page: $warnings"
  # Each page has the sections an administrator looks for.
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES "SEE ALSO"; do
    grep -q "^\.SH \"\?$section\"\?\$" "$dir/$page" || problem "$page lacks the section $section"
  done
done
[ -s "$dir/README" ] || problem "README is empty"
version=${top#qvusb-}
version=${version%-*}
grep -q "version $version\$" "$dir/README" || problem "README does not name version $version in its title"
for lib in OpenSSL libcurl RE2; do
  grep -q "^    $lib [0-9]" "$dir/README" || problem "README does not list the $lib version built in"
done
! grep -q '@QV_' "$dir/README" || problem "README has a placeholder left: $(grep -m1 '@QV_' "$dir/README")"

if [ "$problems" -ne 0 ]; then
  echo "$problems problem(s) in $tarball"
  exit 1
fi
echo "$tarball: ${#expected[@]} entries as expected"
