#!/bin/sh
# The console's fleet pages on a large fleet: 100,000 agents and 1,000,000
# detections over 30 days (bench/console_fill.py), each page's server time
# (the handler as the router calls it: p50 and p95) beside its floor, one
# plain indexed query reading the same rows, in the same run, with the
# ratio. The target is a p95 of 150 ms or less for each page.
# usage: bench/run_console.sh [rounds]
#   TG_CONSOLE_DB=FILE reuses a database filled before (it is made, and kept,
#   when it does not exist); without it one is made in a temporary folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-40}
gen=""
command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
cfg="-DTG_NATIVE=ON -DTG_SANITIZE=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release"
work=$(mktemp -d /tmp/tg-bench-console.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
cmake -S "$root" -B "$root/build/bench" $gen $cfg >/dev/null
cmake --build "$root/build/bench" --target tallowguard-server bench-console >/dev/null
bin="$root/build/bench/server"
db=${TG_CONSOLE_DB:-$work/fleet.db}
if [ ! -f "$db" ]; then
    echo "filling $db: 100,000 agents, 1,000,000 detections" >&2
    start=$(date +%s)
    python3 "$root/bench/console_fill.py" "$bin/tallowguard-server" "$db" 100000 1000000
    echo "filled in $(( $(date +%s) - start )) s" >&2
fi
echo "== the console's pages: server time beside the floor ($rounds rounds each)"
"$bin/bench-console" "$db" "$rounds"
