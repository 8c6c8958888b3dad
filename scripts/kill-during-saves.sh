#!/usr/bin/env bash
# Kills the application with SIGKILL again and again while it starts up and saves its
# state, then launches it once more after the leftovers have aged past a minute, and
# reports what each stage left behind: temporary siblings of state files
# (".<name>.XXXXXX") and control sockets of processes that are gone.
#
#   scripts/kill-during-saves.sh [app executable] [kills]
#
# Defaults: build/app/quorvane (or build/quorvane) and 100 kills. Runs in a scratch HOME
# and runtime folder, offscreen; nothing of the user's is touched.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-}
if [[ -z $app ]]; then
    for candidate in "$here/build/app/quorvane" "$here/build/quorvane"; do
        [[ -x $candidate ]] && app=$candidate && break
    done
fi
kills=${2:-100}
[[ -x $app ]] || { echo "no application executable (give its path)" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home
export XDG_RUNTIME_DIR=$scratch/run
export QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME/.config" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
config=$HOME/.config/quorvane
runtime=$XDG_RUNTIME_DIR/quorvane

# A settings file large enough that its saves take a while, so that kills land inside them.
mkdir -p "$config"
python3 - "$HOME/.config/com.tolquast.quorvane.defaults.json" <<'EOF'
import json, sys
json.dump({f"k{i}": "v" * 200 for i in range(40000)}, open(sys.argv[1], "w"))
EOF

list_temporaries() {
    find "$HOME/.config" -type f -regextype posix-extended -regex '.*/\.[^/]+\.[A-Za-z0-9]{6}'
}
temporaries() {
    list_temporaries | wc -l
}
dead_sockets() {
    local n=0 f pid
    for f in "$runtime"/orchestrator-*.sock; do
        [[ -S $f ]] || continue
        pid=${f##*-}; pid=${pid%.sock}
        kill -0 "$pid" 2>/dev/null || n=$((n + 1))
    done
    echo "$n"
}

wait_for_socket() {
    for _ in $(seq 1 200); do
        [[ -S $runtime/orchestrator-$1.sock ]] && return 0
        sleep 0.05
    done
    return 1
}

made_sockets=0
: >"$scratch/seen"
for ((i = 1; i <= kills; i++)); do
    "$app" >/dev/null 2>&1 &
    pid=$!
    # The settings are saved right after the control socket is bound: kill at a random
    # moment of those saves.
    wait_for_socket "$pid" || true
    sleep "0.$(printf '%03d' $((RANDOM % 300)))"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # A launch clears only what is older than a minute, so this run's are still there.
    list_temporaries >>"$scratch/seen"
    [[ -S $runtime/orchestrator-$pid.sock ]] && made_sockets=$((made_sockets + 1))
done
left_temporaries=$(temporaries)
left_sockets=$(dead_sockets)
made_temporaries=$(sort -u "$scratch/seen" | wc -l)
echo "$kills kills left $made_temporaries temporary files and $made_sockets sockets behind them"
echo "after $kills kills: $left_temporaries temporary files, $left_sockets dead sockets"

# What a launch may keep: temporaries younger than a minute (a write in progress).
sleep 61
"$app" >/dev/null 2>&1 &
pid=$!
wait_for_socket "$pid" || true
sleep 3
after_temporaries=$(temporaries)
after_sockets=$(dead_sockets)
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "after the next launch: $after_temporaries temporary files, $after_sockets dead sockets"
(( after_temporaries == 0 && after_sockets == 0 ))
