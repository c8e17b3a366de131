#!/usr/bin/env bash
# Builds the lean static libcurl of the static program from Debian's own source package of curl.
#
#   cmake/build-static-curl.sh OUTDIR [JOBS [CC SYSROOT]]
#
# CC and SYSROOT make a cross build: the target's C compiler (e.g. aarch64-linux-gnu-gcc) and the
# root holding the target's OpenSSL, zlib and c-ares (cmake/make-sysroot.sh).
#
# Leaves OUTDIR/lib/libcurl.a and OUTDIR/include/curl/*.h, and does nothing when they are already
# there. The source comes from the archive through apt (deb-src entries, which scripts/setup adds):
# apt checks the .dsc and its tarballs against the signed archive index, and dpkg-source checks the
# tarballs against the .dsc once more. Debian's patches for its OpenSSL flavour are applied (every
# patch of the series but the two that make the GnuTLS and NSS flavours), as Debian's own build does.
#
# Only what the program uses is built: HTTP/1.1 over OpenSSL, gzip through zlib, names resolved by
# c-ares (no getaddrinfo, so no NSS at run time). No other protocol, no proxy support at all (the
# program never talks through one), no HTTP/2, IDN, PSL, brotli, zstd, SSH, LDAP, RTMP, Kerberos.
set -euo pipefail

out=$(realpath -m "$1")
jobs=${2:-2}
cc=${3:-}
sysroot=${4:+$(realpath -m "$4")}
# The stamp ties the built library to this script's configuration and the target's root.
stamp=$( (cat "$0"; echo "$cc $sysroot"; cat "$sysroot/.tavrin-sysroot" 2>/dev/null || true) |
        sha256sum | cut -d' ' -f1)
if [ -f "$out/lib/libcurl.a" ] && [ -f "$out/include/curl/curl.h" ] &&
   [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

# A library built for this configuration in another build folder (another checkout, say) is taken
# from the cache of built libraries: the key adds the source package's version, the compiler's and
# the build flags to the stamp. TAVRIN_CACHE_DIR overrides the cache's place.
cache_root=${TAVRIN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrin-system-update}/curl-static
key=""
if dsc_name=$(apt-get source --print-uris curl 2>/dev/null | grep -o "curl_[^ ']*\.dsc" | head -1) &&
   [ -n "$dsc_name" ]; then
  key=$( (echo "$stamp $dsc_name"; "${cc:-cc}" -dumpmachine; "${cc:-cc}" -dumpfullversion
          dpkg-buildflags --get CFLAGS) 2>/dev/null | sha256sum | cut -d' ' -f1)
fi
rm -rf "$out/work" "$out/lib" "$out/include" "$out/stamp"
if [ -n "$key" ] && [ -f "$cache_root/$key/lib/libcurl.a" ]; then
  mkdir -p "$out"
  cp -a "$cache_root/$key/lib" "$cache_root/$key/include" "$out/"
  echo "$stamp" >"$out/stamp"
  echo "build-static-curl: $dsc_name, built before ($cache_root/$key)"
  exit 0
fi

work="$out/work"
mkdir -p "$work/download"
cd "$work/download"

if ! apt-get source --download-only curl >apt-source.log 2>&1; then
  cat apt-source.log >&2
  echo "build-static-curl: cannot fetch Debian's curl source package; run scripts/setup" \
       "(it adds the deb-src entries and runs apt-get update)" >&2
  exit 1
fi
dsc=$(ls curl_*.dsc)
echo "build-static-curl: $dsc"
dpkg-source --skip-patches -x "$dsc" "$work/src" >/dev/null
cd "$work/src"
# Debian's series ends with the patches that turn the tree into the GnuTLS and NSS flavours.
grep -v -E '^\s*(#|$)' debian/patches/series | grep -v -E '^(90_gnutls|99_nss)\.patch$' |
  while read -r p; do
    patch -p1 --quiet --forward <"debian/patches/$p"
  done
autoreconf -fi >/dev/null 2>&1

# Debian's own hardening flags for the target architecture, as its packages are built. Position-
# independent code: the program is a static-pie executable.
buildflags=(dpkg-buildflags)
target=()
if [ -n "$cc" ]; then
  host=$("$cc" -dumpmachine)
  buildflags=(env CC="$cc" dpkg-architecture --host-type "$host" --command dpkg-buildflags)
  target=(--host="$host" CC="$cc --sysroot=$sysroot" PKG_CONFIG=pkg-config)
  export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$host/pkgconfig:$sysroot/usr/share/pkgconfig"
  export PKG_CONFIG_SYSROOT_DIR="$sysroot"
  unset PKG_CONFIG_PATH
fi
CPPFLAGS="$("${buildflags[@]}" --get CPPFLAGS)" \
CFLAGS="$("${buildflags[@]}" --get CFLAGS) -fPIC -ffunction-sections -fdata-sections" \
  ./configure "${target[@]}" \
  --prefix="$out" --disable-shared --enable-static --with-pic \
  --disable-dependency-tracking --enable-symbol-hiding --disable-silent-rules \
  --with-openssl --with-zlib --enable-ares --disable-threaded-resolver \
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
  --disable-openssl-auto-load-config \
  --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
  --disable-smtp --disable-gopher --disable-mqtt --disable-websockets \
  --disable-proxy --disable-ntlm --disable-ntlm-wb --disable-crypto-auth --disable-tls-srp \
  --disable-cookies --disable-netrc --disable-alt-svc --disable-hsts --disable-doh --disable-mime \
  --disable-unix-sockets --disable-progress-meter --disable-get-easy-options \
  --disable-headers-api --disable-manual --disable-libcurl-option \
  --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 \
  --without-hyper --without-brotli --without-zstd --without-libidn2 --without-libpsl \
  --without-librtmp --without-libssh2 --without-libssh --without-wolfssh --without-gssapi \
  --without-libgsasl --without-zsh-functions-dir --without-fish-functions-dir \
  >configure.log 2>&1 || { tail -40 configure.log >&2; exit 1; }
make -C lib -j "$jobs" >make.log 2>&1 || { tail -40 make.log >&2; exit 1; }
make -C lib install >/dev/null
make -C include install >/dev/null
grep -E '^(  )?(Protocols|Features|SSL|zlib|brotli|zstd|AsynchDNS|IDN|HTTP2|Proxy|PSL|LDAP|RTMP|SSH)' \
  configure.log | sed 's/^/build-static-curl: /' || true
rm -rf "$work"
echo "$stamp" >"$out/stamp"
if [ -n "$key" ] && mkdir -p "$cache_root" 2>/dev/null && fresh=$(mktemp -d "$cache_root/.new-XXXXXX"); then
  cp -a "$out/lib" "$out/include" "$fresh/" &&
    mv -T "$fresh" "$cache_root/$key" 2>/dev/null || rm -rf "$fresh"
fi
