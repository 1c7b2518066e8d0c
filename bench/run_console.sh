#!/bin/sh
# The console's fleet pages on a large fleet: 100,000 agents and 1,000,000
# detections over 30 days (bench/console_fill.py), each page's server time
# (the handler as the router calls it: p50 and p95) beside its floor, one
# plain indexed query reading the same rows, in the same run, with the
# ratio. The target is a p95 of 150 ms or less for each page.
# Then heartbeats per second on that fleet (wrk, bench/heartbeat.lua, 256
# connections of 256 agents) alone and with 20 console users paging through
# the agents list (bench/console_users.py), rounds alternating in one run.
# usage: bench/run_console.sh [rounds] [seconds-per-heartbeat-round]
#   TG_CONSOLE_DB=FILE reuses a database filled before (it is made, and kept,
#   when it does not exist); without it one is made in a temporary folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-40}
secs=${2:-8}
conns=256
users=20
gen=""
command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
cfg="-DTG_NATIVE=ON -DTG_SANITIZE=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release"
work=$(mktemp -d /tmp/tg-bench-console.XXXXXX)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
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

command -v wrk >/dev/null 2>&1 || { echo "wrk is missing (tools/install-deps.sh)" >&2; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
# The server writes to the database: it gets a copy.
cp "$db" "$work/serve.db"
"$bin/tallowguard-server" --db "$work/serve.db" --listen 127.0.0.1:0 --enrol-open \
    --max-per-address 5000 >"$work/out" 2>"$work/err" &
pids="$pids $!"
i=0
while ! grep -q "^listening on" "$work/out" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 600 ] && { cat "$work/err" >&2; exit 1; }
    sleep 0.1
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/out")
python3 "$root/bench/server_load.py" register "$port" $conns >"$work/agents.txt"
token=$("$bin/tallowguard-server" admin --db "$work/serve.db" token add bench --role viewer)
run() { # seconds -> RESULT line
    TG_AGENTS="$work/agents.txt" TG_WRK_THREADS=2 wrk -t2 -c$conns -d"$1"s --timeout 5s \
        -s "$root/bench/heartbeat.lua" "http://127.0.0.1:$port" | grep '^RESULT' ||
        echo "RESULT requests=0 duration_us=1 p50_us=0 p99_us=0 errors=0 non2xx=0"
}
field() { echo "$1" | sed -n "s/.* $2=\([0-9]*\).*/\1/p"; }
rate() { echo $(( $(field "$1" requests) * 1000000 / $(field "$1" duration_us) )); }
run 2 >/dev/null
echo "== heartbeats per second on this fleet: alone, and with $users console users paging"
echo "   machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) (shared: ratios count)"
t_alone=0; t_with=0
r=1
while [ "$r" -le 2 ]; do
    a=$(run "$secs")
    python3 "$root/bench/console_users.py" "$port" "$token" "$secs" $users >"$work/users" &
    up=$!
    w=$(run "$secs")
    wait $up
    printf "round %d: alone %6d/s p99 %6.1f ms | with users %6d/s p99 %6.1f ms | users: %s\n" \
        "$r" "$(rate "$a")" "$(awk "BEGIN{print $(field "$a" p99_us)/1000}")" "$(rate "$w")" \
        "$(awk "BEGIN{print $(field "$w" p99_us)/1000}")" "$(cat "$work/users")"
    t_alone=$((t_alone + $(rate "$a"))); t_with=$((t_with + $(rate "$w")))
    r=$((r + 1))
done
awk "BEGIN { printf \"heartbeats with console users / alone: %.2f\\n\", $t_with / $t_alone }"
