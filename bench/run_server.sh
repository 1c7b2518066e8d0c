#!/bin/sh
# The fleet server under a heartbeat load: 256 concurrent connections
# (Debian's wrk, bench/heartbeat.lua) of 256 registered agents against the
# optimised build over SQLite, beside a bare cpp-httplib handler answering
# {"ok":true} (the framework's ceiling) with the same connection threads,
# in the same run, alternating. Prints heartbeats per second, p99 latency,
# the ratio to the bare handler and how many agents that rate serves at the
# default 15-minute heartbeat interval.
# usage: bench/run_server.sh [seconds-per-round] [rounds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-8}
rounds=${2:-2}
conns=256
threads=300
target=3000
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
command -v wrk >/dev/null 2>&1 || { echo "wrk is missing (tools/install-deps.sh)" >&2; exit 1; }
"$root/tools/build.sh" bench >/dev/null
bin="$root/build/bench/server"
work=$(mktemp -d /tmp/tg-bench-server.XXXXXX)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Starts a server program in the background; sets $port from its first line.
start() {
    "$@" >"$work/out.$$" 2>"$work/err.$$" &
    pids="$pids $!"
    last=$!
    i=0
    while ! grep -q "^listening on" "$work/out.$$" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 200 ] && { cat "$work/err.$$" >&2; exit 1; }
        sleep 0.05
    done
    port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/out.$$")
}

start "$bin/tallowguard-server" --db "$work/fleet.db" --listen 127.0.0.1:0 --threads $threads --enrol-open
server_pid=$last
server_port=$port
python3 - "$server_port" "$conns" >"$work/agents.txt" <<'PY'
import http.client, json, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port)
for i in range(n):
    c.request("POST", "/api/register", json.dumps({"hostname": "bench-%03d" % i, "version": "1.4.4"}),
              {"Content-Type": "application/json"})
    d = json.loads(c.getresponse().read())
    print(d["install_id"], d["token"])
PY
# A policy for all and one per group, as a fleet would have.
"$bin/tallowguard-server" admin --db "$work/fleet.db" policy set policy_realtime true >/dev/null
"$bin/tallowguard-server" admin --db "$work/fleet.db" policy set policy_scan_hours 24 >/dev/null
"$bin/tallowguard-server" admin --db "$work/fleet.db" policy set policy_rw_sens '"normal"' --group default >/dev/null
start "$bin/httplib-baseline" 0 $threads
base_port=$port

export TG_AGENTS="$work/agents.txt" TG_WRK_THREADS=2
run() { # port seconds -> RESULT line
    wrk -t2 -c$conns -d"$2"s --timeout 5s -s "$root/bench/heartbeat.lua" "http://127.0.0.1:$1" |
        grep '^RESULT'
}
div() { awk "BEGIN { printf \"%f\", $1 / $2 }"; }
field() { echo "$1" | sed -n "s/.* $2=\([0-9]*\).*/\1/p"; }

echo "machine: $(nproc) cores, $(uname -sr); shared with other work (ratios count)"
run "$server_port" 2 >/dev/null # warm-up
run "$base_port" 2 >/dev/null
echo "-- as fast as it answers, $conns connections, alternating with the bare handler"
total_s=0; total_b=0; errs=0
r=1
while [ $r -le "$rounds" ]; do
    s=$(run "$server_port" "$secs")
    b=$(run "$base_port" "$secs")
    rs=$(( $(field "$s" requests) * 1000000 / $(field "$s" duration_us) ))
    rb=$(( $(field "$b" requests) * 1000000 / $(field "$b" duration_us) ))
    printf "round %d: server %6d/s p50 %6.1f ms p99 %6.1f ms | bare handler %6d/s p50 %6.1f ms p99 %6.1f ms\n" \
        $r $rs "$(div $(field "$s" p50_us) 1000)" "$(div $(field "$s" p99_us) 1000)" \
        $rb "$(div $(field "$b" p50_us) 1000)" "$(div $(field "$b" p99_us) 1000)"
    errs=$((errs + $(field "$s" errors) + $(field "$s" non2xx)))
    total_s=$((total_s + rs)); total_b=$((total_b + rb))
    r=$((r + 1))
done
rate=$((total_s / rounds)); base=$((total_b / rounds))

# wrk paces each connection by a delay between its requests, which comes out
# some 10% slow: the offered rate is the target plus 10%.
offered=$((target * 11 / 10))
echo "-- paced at $offered heartbeats/s offered over the same $conns connections"
s=$(TG_RATE=$offered TG_CONNS=$conns run "$server_port" "$secs")
b=$(TG_RATE=$offered TG_CONNS=$conns run "$base_port" "$secs")
held=$(( $(field "$s" requests) * 1000000 / $(field "$s" duration_us) ))
held_b=$(( $(field "$b" requests) * 1000000 / $(field "$b" duration_us) ))
p99=$(field "$s" p99_us)
printf "server %6d/s p50 %6.1f ms p99 %6.1f ms | bare handler %6d/s p50 %6.1f ms p99 %6.1f ms\n" \
    $held "$(div $(field "$s" p50_us) 1000)" "$(div $p99 1000)" \
    $held_b "$(div $(field "$b" p50_us) 1000)" "$(div $(field "$b" p99_us) 1000)"
errs=$((errs + $(field "$s" errors) + $(field "$s" non2xx)))

recorded=$("$bin/tallowguard-server" admin --db "$work/fleet.db" agents --json |
    python3 -c 'import json,sys; print(sum(a["heartbeats"] for a in json.load(sys.stdin)))')
echo "heartbeats recorded in the database: $recorded; failed requests: $errs"
printf "%-44s %10s %10s\n" "" "measured" "target"
printf "%-44s %10d %10d\n" "heartbeats per second, flat out (mean)" $rate $target
printf "%-44s %10d %10d\n" "heartbeats per second held, paced" $held $target
printf "%-44s %10.1f %10.1f\n" "p99 latency at that rate (ms)" "$(div $p99 1000)" 50
printf "%-44s %10.2f %10.2f\n" "ratio to the bare cpp-httplib handler" "$(div $rate $base)" 0.30
printf "agents served at one heartbeat per 15 minutes: %d (flat-out rate x 900 s)\n" $((rate * 900))
