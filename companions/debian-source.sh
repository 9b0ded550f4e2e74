# Sourced by the companion build scripts: one Debian source package chosen
# and fetched exactly, so the cache key and what is built never disagree.

# zir_source_version <package>: the newest version the sources list offers
# (empty when there is no deb-src line for it).
zir_source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1
}

# zir_fetch_source <package> <version> <folder>: that version's source
# unpacked into <folder> (below the current folder); fails when what came is
# another version.
zir_fetch_source() {
  apt-get source --download-only "$1=$2" >/dev/null 2>&1
  dsc=$(ls "$1"_*.dsc 2>/dev/null | head -n 1)
  grep -qx "Version: $2" "$dsc" 2>/dev/null || { echo "the fetched source is not $1 $2" >&2; return 1; }
  dpkg-source -x --no-check "$dsc" "$3" >/dev/null 2>&1
}
