#!/usr/bin/env bash
# Builds the small static libcurl the shipped programs carry, from Debian's own curl source package,
# and caches it outside the source tree so that every clone and worktree of the machine reuses it.
#
#   staticcurl.sh ARCH CC    (ARCH: amd64 or i386; CC: the C compiler, e.g. "gcc" or "gcc -m32")
#
# Prints the folder holding include/curl/*.h and lib/libcurl.a as its last line. The library speaks
# HTTP and HTTPS over OpenSSL, through proxies with basic credentials, undoes gzip transfers (zlib),
# and resolves names with c-ares (/etc/hosts and the servers of /etc/resolv.conf, no NSS module);
# everything else curl can do is left out. The cache key is the source package's version and this
# script's own hash; a lock serialises concurrent builds, and a finished build appears with one
# rename, so a reader never sees half a library.
set -euo pipefail

arch=${1:?architecture (amd64 or i386)}
cc=${2:?C compiler}
case "$arch" in
  amd64) triplet=x86_64-linux-gnu ;;
  i386) triplet=i386-linux-gnu ;;
  *) echo "staticcurl.sh: unknown architecture $arch" >&2; exit 1 ;;
esac

# The source matching the installed development package, so the headers the code was written
# against and the library it carries are the same release with the same Debian fixes.
version=$(dpkg-query -W -f='${source:Version}' "libcurl4-openssl-dev:$arch" 2>/dev/null || true)
if [ -z "$version" ]; then
  echo "staticcurl.sh: libcurl4-openssl-dev:$arch is not installed (run scripts/setup)" >&2
  exit 1
fi
hash=$(sha256sum "$0" | cut -c1-12)
key="${version//[^A-Za-z0-9.+-]/_}-$hash"

root=${QV_CURL_CACHE:-/var/cache/qvusb-curl}
if ! mkdir -p "$root" 2>/dev/null || [ ! -w "$root" ]; then
  root=${XDG_CACHE_HOME:-$HOME/.cache}/qvusb-curl
  mkdir -p "$root"
fi
mkdir -p "$root/$key"
dest="$root/$key/$arch"

if [ ! -f "$dest/lib/libcurl.a" ]; then
  # A bounded wait: another build of the same key is at most a few minutes.
  exec 9>"$dest.lock"
  if ! flock -w 900 9; then
    echo "staticcurl.sh: $dest.lock still held after 15 minutes" >&2
    exit 1
  fi
fi

if [ ! -f "$dest/lib/libcurl.a" ]; then
  work=$(mktemp -d "$root/$key/build-$arch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  echo "staticcurl.sh: building libcurl $version for $arch in $work" >&2
  apt-get source -q --download-only "curl=$version" >&2
  dpkg-source --skip-patches -x curl_*.dsc src >&2
  cd src
  # Debian's series ends with the patches that turn the tree into its GnuTLS and NSS flavours; the
  # OpenSSL flavour is everything before them, as in Debian's own build. The remaining patches
  # that touch configure.ac concern LDAP and GSSAPI, both left out here, so the shipped configure
  # script stands without autoreconf.
  while read -r patch opts; do
    case "$patch" in ''|'#'*) continue ;; 90_gnutls.patch) break ;; esac
    patch ${opts:--p1} -s -N < "debian/patches/$patch"
  done < debian/patches/series

  ./configure --host="$triplet" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE 2>/dev/null || echo x86_64-linux-gnu)" \
    CC="$cc" CFLAGS="-O2 -g0 -ffunction-sections -fdata-sections" \
    PKG_CONFIG_LIBDIR="/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig" \
    --prefix=/nonexistent --disable-shared --enable-static --disable-dependency-tracking \
    --with-openssl --enable-ares --with-zlib \
    --disable-openssl-auto-load-config --without-ca-bundle --without-ca-path --without-ca-fallback \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb \
    --disable-kerberos-auth --disable-negotiate-auth --disable-aws --disable-tls-srp \
    --disable-cookies --disable-netrc --disable-alt-svc --disable-hsts --disable-doh \
    --disable-mime --disable-unix-sockets --disable-websockets --disable-progress-meter \
    --without-brotli --without-zstd --without-libidn2 --without-libpsl --without-nghttp2 \
    --without-nghttp3 --without-ngtcp2 --without-quiche --without-msh3 --without-libssh2 \
    --without-libssh --without-wolfssh --without-librtmp --without-libgsasl --without-gssapi \
    >"$work/configure.log" 2>&1 || { tail -40 "$work/configure.log" >&2; exit 1; }
  configured=$SECONDS
  make -C lib -j2 >"$work/make.log" 2>&1 || { tail -40 "$work/make.log" >&2; exit 1; }
  echo "staticcurl.sh: configured in ${configured}s, built in $((SECONDS - configured))s" >&2

  mkdir -p "$work/out/lib" "$work/out/include/curl"
  cp lib/.libs/libcurl.a "$work/out/lib/"
  cp include/curl/*.h "$work/out/include/curl/"
  printf '%s\n' "$version" > "$work/out/VERSION"
  rm -rf "$dest"
  mv "$work/out" "$dest"
fi

echo "$dest"
