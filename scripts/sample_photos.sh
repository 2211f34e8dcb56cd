# Sourced by the set builders: fetches the sample photographs that a Debian
# package ships (freely licensed), extracted without installing the package.
#   fetch_samples PACKAGE DIR_IN_PACKAGE CACHE_DIR
# Leaves the package's DIR_IN_PACKAGE as CACHE_DIR (kept across runs).
fetch_samples() {
  local package=$1 inside=$2 cache=$3
  if [ -d "$cache" ]; then
    return 0
  fi
  local work
  work=$(mktemp -d)
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  # A machine whose package lists were cleaned needs one update first.
  if ! (cd "$work" && apt-get download "$package" >/dev/null 2>&1); then
    as_root apt-get update -qq
    (cd "$work" && apt-get download "$package" >/dev/null 2>&1) || {
      echo "apt-get download $package failed" >&2
      rm -rf "$work"
      return 1
    }
  fi
  dpkg-deb -x "$work"/"$package"_*.deb "$work/x"
  mkdir -p "$(dirname "$cache")"
  rm -rf "$cache.part"
  cp -r "$work/x/$inside" "$cache.part"
  mv "$cache.part" "$cache"
  rm -rf "$work"
}
