# Sourced by the set-up scripts: each step prints one line while it works and,
# when it fails, the command, its last output lines and what to check.
#   TARNLOW_SETUP_QUIET=1  keep the commands' own output unless they fail
#                          (scripts/run.sh sets it)

step() {
  echo "setup: $*"
}

# run_step HINT COMMAND...: runs COMMAND; on failure prints it with its last
# output lines and HINT on stderr and exits with its status.
run_step() {
  local hint=$1 log status=0
  shift
  log=$(mktemp)
  if [ "${TARNLOW_SETUP_QUIET:-0}" = 1 ]; then
    "$@" >"$log" 2>&1 || status=$?
  else
    { "$@" 2>&1 | tee "$log"; status=${PIPESTATUS[0]}; } || true
  fi
  if [ "$status" -ne 0 ]; then
    {
      echo "setup: FAILED (status $status): $*"
      tail -n 25 "$log" | sed 's/^/  | /'
      echo "setup: check: $hint"
    } >&2
    rm -f "$log"
    exit "$status"
  fi
  rm -f "$log"
}

# What to check when npm cannot fetch a package.
npm_hint() {
  local registry
  registry=$(npm config get registry 2>/dev/null || echo "the npm registry")
  echo "that this machine reaches $registry (network; a proxy set with https_proxy or 'npm config set proxy'); behind a proxy that replaces TLS certificates, give npm its CA with 'npm config set cafile FILE'"
}
