#!/usr/bin/env bash
# Developer check, not part of the tests: what CI and a newcomer meet. Makes
# a bare Debian 12 system (debootstrap, minbase) in a folder, clones this
# repository into it and runs `.ci/run` there (set-up from nothing, build,
# the whole suite) and then `scripts/run.sh` (the demo), pinned to two
# processors, and prints how long each took.
# Needs root, debootstrap (apt-get install debootstrap) and a reachable
# Debian mirror and npm registry. Takes a while (packages, ONNX Runtime, the
# build and the suite on two processors).
#   scripts/fresh_debian_check.sh [FOLDER]   (default /tmp/tarnlow-debian12)
#   TARNLOW_DEBIAN_MIRROR   the mirror (default http://deb.debian.org/debian)
#   TARNLOW_CHECK_CPUS      the processors, as taskset takes them (default 0,1)
#   TARNLOW_CHECK_REV       the commit to check (default HEAD)
#   TARNLOW_CHECK_CA        a file of CA certificates npm should also trust in
#                           the check (behind a proxy that replaces TLS
#                           certificates; without it set-up fails there with
#                           npm's SELF_SIGNED_CERT_IN_CHAIN and says so)
# A FOLDER kept from an earlier check is reused as it is (remove it for a
# fresh system); the clone in it is made anew.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
folder=${1:-/tmp/tarnlow-debian12}
mirror=${TARNLOW_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cpus=${TARNLOW_CHECK_CPUS:-0,1}
rev=$(git -C "$root" rev-parse "${TARNLOW_CHECK_REV:-HEAD}")

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_debian_check: needs root (debootstrap, mount, chroot)" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  echo "fresh_debian_check: needs debootstrap (apt-get install debootstrap)" >&2
  exit 1
fi

if [ ! -x "$folder/usr/bin/apt-get" ]; then
  echo "fresh_debian_check: debootstrap --variant=minbase bookworm $folder $mirror"
  debootstrap --variant=minbase bookworm "$folder" "$mirror"
fi
# Nothing installed in the check may start a service on this machine.
printf '#!/bin/sh\nexit 101\n' >"$folder/usr/sbin/policy-rc.d"
chmod 755 "$folder/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$folder/etc/resolv.conf"
extra_ca=()
if [ -n "${TARNLOW_CHECK_CA:-}" ]; then
  cp "$TARNLOW_CHECK_CA" "$folder/etc/tarnlow-check-ca.pem"
  extra_ca=(NODE_EXTRA_CA_CERTS=/etc/tarnlow-check-ca.pem)
fi

# What apt, npm and the tests need of a running system; each is unmounted
# again (innermost first) however the check ends.
mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
}
trap unmount_all EXIT
mount_in() {  # mount_in TARGET MOUNT-ARGUMENTS...
  local target="$folder/$1"
  shift
  mkdir -p "$target"
  if mountpoint -q "$target"; then
    echo "fresh_debian_check: $target is mounted already (an earlier check still running?)" >&2
    exit 1
  fi
  mount "$@" "$target"
  mounted+=("$target")
}
mount_in proc -t proc proc
mount_in sys -t sysfs sysfs
mount_in dev --bind /dev
mount_in dev/pts --bind /dev/pts
mount_in dev/shm -t tmpfs tmpfs

# The clone CI makes: the committed tree only, no build, no .cache.
rm -rf "$folder/root/tarnlow"
git clone --quiet --no-local --no-checkout "$root" "$folder/root/tarnlow"
git -C "$folder/root/tarnlow" checkout --quiet --detach "$rev"

# in_check COMMAND: runs COMMAND in the clone inside the bare system, on the
# check's processors, with nothing of this shell's environment.
in_check() {
  taskset -c "$cpus" chroot "$folder" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${extra_ca[@]}" \
    /bin/bash -c "cd /root/tarnlow && $1"
}
timed() {  # timed NAME SECONDS STATUS
  printf 'fresh_debian_check: %s ended with status %d after %d min %02d s (%s, processors %s)\n' \
    "$1" "$3" $(($2 / 60)) $(($2 % 60)) "${rev:0:9}" "$cpus"
}

# The README's two commands: the tests (as CI runs them) and the main job.
echo "fresh_debian_check: .ci/run of ${rev:0:9} in $folder on processors $cpus"
start=$(date +%s)
ci_status=0
in_check .ci/run || ci_status=$?
ci_seconds=$(($(date +%s) - start))
echo "fresh_debian_check: scripts/run.sh (the demo)"
start=$(date +%s)
run_status=0
in_check scripts/run.sh || run_status=$?
run_seconds=$(($(date +%s) - start))
timed .ci/run "$ci_seconds" "$ci_status"
timed scripts/run.sh "$run_seconds" "$run_status"
[ "$ci_status" -eq 0 ] && [ "$run_status" -eq 0 ]
