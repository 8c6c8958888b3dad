#!/usr/bin/env bash
# Times `make test` from a clean clone of the committed HEAD on two pinned cores, the way
# a fresh CI or developer machine meets it: once cold (every object compiled, nothing
# read from a cache) and once warm (a second clean clone in the first one's place that
# finds its objects in ccache; sources compiled in batches are named by their absolute
# path, so a cache serves a clone at the same path only). Prints, for each, the build's
# and the tests' wall time and the build folder's size.
#
#   scripts/time-make-test.sh            # both runs
#   QRVN_TIMING_CORES=2,3 scripts/...    # other cores (the default is 0,1)
#   QRVN_TIMING_KEEP=1 scripts/...       # keep the clones and logs
#   QRVN_TIMING_RUNS=cold scripts/...    # only the cold run
#   QRVN_TIMING_TESTS=0 scripts/...      # the build alone, no tests
set -euo pipefail

src=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
cores=${QRVN_TIMING_CORES:-0,1}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-timing.XXXXXX")
trap '[[ -n "${QRVN_TIMING_KEEP:-}" ]] || rm -rf "$work"' EXIT
# Tests that run a step as another user read the clone's fixtures and libraries, as
# they can in any clone; mktemp alone leaves the folder to its owner.
chmod 755 "$work"

# A cache of the measurement's own, so that neither run is helped by the developer's.
export CCACHE_DIR="$work/ccache"
export CCACHE_BASEDIR="$work"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=20G

minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

run() {
  local label=$1 dir="$work/clone" log="$work/$1.log" status=0
  rm -rf "$dir"
  git clone -q "$src" "$dir"
  local start=$SECONDS
  (cd "$dir" && taskset -c "$cores" make build JOBS=2) >"$log" 2>&1 || status=$?
  local built=$SECONDS
  if ((status == 0)) && [[ ${QRVN_TIMING_TESTS:-1} != 0 ]]; then
    (cd "$dir" && taskset -c "$cores" make test JOBS=2) >>"$log" 2>&1 || status=$?
  fi
  local done_at=$SECONDS
  local size
  size=$(du -sh "$dir/build" | cut -f1)
  local summary
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
  echo "$label: make test $(minutes $((done_at - start))) (build $(minutes $((built - start))), tests $(minutes $((done_at - built)))); build folder $size; ${summary:-no test summary}; exit $status"
  if ((status != 0)); then
    echo "  log: $log (kept)"
    QRVN_TIMING_KEEP=1
  fi
}

echo "timing $(git -C "$src" rev-parse --short HEAD) on cores $cores in $work"
# Recache: compile everything and store it, reading nothing back.
runs=${QRVN_TIMING_RUNS:-cold warm}
[[ $runs == *cold* ]] && CCACHE_RECACHE=1 run cold
[[ $runs == *warm* ]] && run warm
true
