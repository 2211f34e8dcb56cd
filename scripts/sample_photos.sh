# Sourced by the set builders: fetches the sample photographs that Debian
# packages ship (freely licensed), extracted without installing the packages.

# fetch_deb PACKAGE DIR: downloads PACKAGE's .deb into DIR (kept: a second
# call finds it there). A machine whose package lists were cleaned needs one
# update first.
fetch_deb() {
  local package=$1 dir=$2
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  mkdir -p "$dir"
  if compgen -G "$dir/${package}_*.deb" >/dev/null; then
    return 0
  fi
  if ! (cd "$dir" && apt-get download "$package" >/dev/null 2>&1); then
    as_root apt-get update -qq
    (cd "$dir" && apt-get download "$package" >/dev/null 2>&1) || {
      echo "apt-get download $package failed" >&2
      return 1
    }
  fi
}

#   fetch_samples PACKAGE DIR_IN_PACKAGE CACHE_DIR
# Leaves the package's DIR_IN_PACKAGE as CACHE_DIR (kept across runs).
fetch_samples() {
  local package=$1 inside=$2 cache=$3
  if [ -d "$cache" ]; then
    return 0
  fi
  local work
  work=$(mktemp -d)
  fetch_deb "$package" "$work" || { rm -rf "$work"; return 1; }
  dpkg-deb -x "$work"/"$package"_*.deb "$work/x"
  mkdir -p "$(dirname "$cache")"
  rm -rf "$cache.part"
  cp -r "$work/x/$inside" "$cache.part"
  mv "$cache.part" "$cache"
  rm -rf "$work"
}
