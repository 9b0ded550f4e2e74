#!/bin/sh
# Builds libcurl.dll (i686, Schannel TLS, nothing else) from Debian's curl
# source package and prints its path. The result is cached outside the clone,
# keyed by the source version and the build options, so a machine builds it
# once and a changed key builds it afresh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache="${ZIR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zir}"
mkdir -p "$cache"

OPTIONS="-DCMAKE_BUILD_TYPE=Release -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
 -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON -DCURL_DISABLE_LDAP=ON \
 -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
 -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DENABLE_UNICODE=OFF -DCURL_STATIC_CRT=OFF \
 -DCMAKE_SHARED_LINKER_FLAGS=-static-libgcc"

# The version is chosen once, here (the newest the sources list offers), and
# exactly that one is fetched: the cache key and the build never disagree.
. "$root/companions/debian-source.sh"
version=$(zir_source_version curl)
[ -n "$version" ] || { echo "build-curl: no curl source package (deb-src missing?)" >&2; exit 1; }
key=$(printf '%s\n%s\n' "$version" "$OPTIONS" | cat - "$root/cmake/toolchain-mingw-i686.cmake" | sha256sum | cut -c1-16)
out="$cache/curl-$version-$key"
if [ -f "$out/libcurl.dll" ]; then echo "$out/libcurl.dll"; exit 0; fi

exec 9>"$cache/curl.lock"
flock 9
if [ -f "$out/libcurl.dll" ]; then echo "$out/libcurl.dll"; exit 0; fi
work="$cache/curl-work-$key"
rm -rf "$work"
mkdir -p "$work"
(
  cd "$work"
  zir_fetch_source curl "$version" src || { echo "build-curl: curl $version could not be fetched" >&2; exit 1; }
  # shellcheck disable=SC2086
  cmake -S src -B b -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" $OPTIONS >/dev/null
  cmake --build b -j"$(nproc)" >/dev/null
) >&2
dll=$(find "$work/b" -name 'libcurl*.dll' | head -n 1)
[ -n "$dll" ] || { echo "build-curl: no libcurl.dll was produced" >&2; exit 1; }
mkdir -p "$out.tmp"
cp "$dll" "$out.tmp/libcurl.dll"
i686-w64-mingw32-strip "$out.tmp/libcurl.dll"
rm -rf "$out" && mv "$out.tmp" "$out"
rm -rf "$work"
echo "$out/libcurl.dll"
