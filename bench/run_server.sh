#!/bin/sh
# The fleet server under load, three programs side by side in one run:
#   before  the server as it was with cpp-httplib, a thread per connection
#           (commit 06c4ab0), built from a git worktree in a temporary folder;
#           TG_OLD_SERVER names a built binary of it instead, TG_OLD_SERVER_SRC
#           a source folder of it to build;
#   server  this server (Boost.Beast, asynchronous);
#   bare    a bare Beast handler answering {"ok":true} (server/baseline.cpp),
#           the framework's ceiling, with the same threads.
# 1. Heartbeats per second flat out, 256 connections of 256 distinct agents
#    (Debian's wrk, bench/heartbeat.lua), rounds alternating between the three.
# 2. 3,000 heartbeats per second offered (paced wrk) while 1,000 slow
#    connections send a byte every 2 s (bench/server_load.py slow): the rate
#    achieved and its p99, before and now.
# 3. Memory (VmRSS): idle, with 10,000 registered agents, and at its peak
#    during 20 concurrent downloads of a 100 MB file, before and now.
# usage: bench/run_server.sh [seconds-per-round] [rounds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-8}
rounds=${2:-2}
conns=256
threads=4       # this server's default; the bare handler gets the same
old_threads=300 # the old server held one connection per thread
target=3000
slow=1000
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
command -v wrk >/dev/null 2>&1 || { echo "wrk is missing (tools/install-deps.sh)" >&2; exit 1; }
command -v git >/dev/null 2>&1 || { echo "git is missing" >&2; exit 1; }
gen=""
command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
cfg="-DTG_NATIVE=ON -DTG_SANITIZE=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release"
work=$(mktemp -d /tmp/tg-bench-server.XXXXXX)
pids=""
old_tree=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "$old_tree" ] && git -C "$root" worktree remove --force "$old_tree" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

cmake -S "$root" -B "$root/build/bench" $gen $cfg >/dev/null
cmake --build "$root/build/bench" --target tallowguard-server beast-baseline >/dev/null
bin="$root/build/bench/server"
old=${TG_OLD_SERVER:-}
if [ -z "$old" ]; then
    src=${TG_OLD_SERVER_SRC:-}
    if [ -z "$src" ]; then
        echo "building the server of commit 06c4ab0 (set TG_OLD_SERVER to skip)" >&2
        old_tree="$work/old-src"
        git -C "$root" worktree add --detach "$old_tree" 06c4ab0 >/dev/null 2>&1
        src=$old_tree
    fi
    cmake -S "$src" -B "$work/old-build" $gen $cfg >/dev/null
    cmake --build "$work/old-build" --target tallowguard-server >/dev/null
    old="$work/old-build/server/tallowguard-server"
fi
# Registration is open by default on some versions and needs --enrol-open
# on others.
enrol() { "$1" --help 2>&1 | grep -q -- --enrol-open && echo --enrol-open || true; }
new_enrol=$(enrol "$bin/tallowguard-server")
old_enrol=$(enrol "$old")

# Starts a program in the background; sets $port and $last from it (files
# of their own even when called in a subshell).
start() {
    out=$(mktemp "$work/out.XXXXXX")
    "$@" >"$out" 2>"$out.err" &
    pids="$pids $!"
    last=$!
    i=0
    while ! grep -q "^listening on" "$out" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 200 ] && { cat "$out.err" >&2; exit 1; }
        sleep 0.05
    done
    port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$out")
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
rss() { sed -n 's/^VmRSS:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
load() { python3 "$root/bench/server_load.py" "$@"; }

# A fleet server on a database of its own with $conns agents and the
# policies a fleet would have; sets $port, $last and the agents file $3.
fleet() { # binary name agents-file extra-options...
    b=$1; name=$2; agents=$3; shift 3
    start "$b" --db "$work/$name.db" --listen 127.0.0.1:0 "$@"
    load register "$port" "$conns" >"$agents"
    for p in "policy_realtime true" "policy_scan_hours 24"; do
        "$b" admin --db "$work/$name.db" policy set $p >/dev/null
    done
    "$b" admin --db "$work/$name.db" policy set policy_rw_sens '"normal"' --group default >/dev/null
}

run() { # port agents seconds -> RESULT line
    TG_AGENTS="$2" TG_WRK_THREADS=2 wrk -t2 -c$conns -d"$3"s --timeout 5s \
        -s "$root/bench/heartbeat.lua" "http://127.0.0.1:$1" | grep '^RESULT' || echo "RESULT requests=0 duration_us=1 p50_us=0 p99_us=0 errors=0 non2xx=0"
}
div() { awk "BEGIN { printf \"%f\", $1 / $2 }"; }
field() { echo "$1" | sed -n "s/.* $2=\([0-9]*\).*/\1/p"; }
rate() { echo $(( $(field "$1" requests) * 1000000 / $(field "$1" duration_us) )); }
ms() { div "$(field "$1" "$2")" 1000; }

echo "machine: $(nproc) cores, $(uname -sr); shared with other work (ratios count)"
fleet "$old" before "$work/a-old.txt" --threads $old_threads $old_enrol
old_pid=$last; old_port=$port
fleet "$bin/tallowguard-server" server "$work/a-new.txt" --threads $threads $new_enrol \
    --max-per-address 5000
new_pid=$last; new_port=$port
start "$bin/beast-baseline" 0 $threads
bare_port=$port
cp "$work/a-new.txt" "$work/a-bare.txt"

for p in "$old_port a-old" "$new_port a-new" "$bare_port a-bare"; do # warm-up
    set -- $p; run "$1" "$work/$2.txt" 2 >/dev/null
done
echo "-- flat out, $conns connections of distinct agents, rounds alternating"
t_old=0; t_new=0; t_bare=0; errs=0
r=1
while [ "$r" -le "$rounds" ]; do
    o=$(run "$old_port" "$work/a-old.txt" "$secs")
    s=$(run "$new_port" "$work/a-new.txt" "$secs")
    b=$(run "$bare_port" "$work/a-bare.txt" "$secs")
    printf "round %d: before %6d/s p99 %6.1f ms | server %6d/s p99 %6.1f ms | bare %6d/s p99 %6.1f ms\n" \
        "$r" "$(rate "$o")" "$(ms "$o" p99_us)" "$(rate "$s")" "$(ms "$s" p99_us)" \
        "$(rate "$b")" "$(ms "$b" p99_us)"
    errs=$((errs + $(field "$s" errors) + $(field "$s" non2xx)))
    t_old=$((t_old + $(rate "$o"))); t_new=$((t_new + $(rate "$s"))); t_bare=$((t_bare + $(rate "$b")))
    r=$((r + 1))
done
r_old=$((t_old / rounds)); r_new=$((t_new / rounds)); r_bare=$((t_bare / rounds))
recorded=$("$bin/tallowguard-server" admin --db "$work/server.db" agents --json |
    python3 -c 'import json,sys; print(sum(a["heartbeats"] for a in json.load(sys.stdin)))')
echo "heartbeats recorded by this server: $recorded; its failed requests: $errs"

# wrk paces each connection by a delay between its requests, which comes out
# some 10% slow: the offered rate is the target plus 10%.
offered=$((target * 11 / 10))
echo "-- $offered heartbeats/s offered over $conns connections, $slow slow connections open"
paced() { # port agents pid -> RESULT line, with the slow connections held meanwhile
    # python3 itself in the background (not a shell function), so that $!
    # is the process stopped below.
    python3 "$root/bench/server_load.py" slow "$1" $slow >/dev/null 2>"$work/slow.log" &
    sp=$!
    pids="$pids $sp"
    sleep 6
    TG_RATE=$offered TG_CONNS=$conns run "$1" "$2" "$secs"
    echo "$(tail -1 "$work/slow.log"); server RSS $(( $(rss "$3") / 1024 )) MB" >&2
    stop $sp
}
po=$(paced "$old_port" "$work/a-old.txt" "$old_pid")
ps=$(paced "$new_port" "$work/a-new.txt" "$new_pid")
for p in "before $po" "server $ps"; do
    set -- $p
    r=$(echo "$p" | sed 's/^[a-z]* //')
    if [ "$(field "$r" requests)" -eq 0 ]; then
        echo "$1 no heartbeat answered (wrk saw no answer within its 5 s time-out)"
    else
        printf "%s %6d/s p50 %6.1f ms p99 %8.1f ms errors %d\n" "$1" "$(rate "$r")" \
            "$(ms "$r" p50_us)" "$(ms "$r" p99_us)" $(( $(field "$r" errors) + $(field "$r" non2xx) ))
    fi
done
stop "$old_pid"; stop "$new_pid"

echo "-- memory (VmRSS, MB): idle, 10,000 agents registered, 20 downloads of 100 MB at once"
head -c 100000000 /dev/urandom >"$work/big.exe"
mem() { # binary name options... -> sets m_idle, m_agents, m_peak (no subshell, so
         # that the cleanup stops the server whatever fails)
    b=$1; name=$2; shift 2
    start "$b" --db "$work/$name.db" --listen 127.0.0.1:0 "$@"
    mp=$last
    sleep 1
    m_idle=$(rss "$mp")
    load register "$port" 10000 >/dev/null
    m_agents=$(rss "$mp")
    "$b" admin --db "$work/$name.db" file big.exe "$work/big.exe" >/dev/null
    m_peak=$(load memory "$port" "$mp" big.exe 20 | sed -n 's/.* peak=\([0-9]*\).*/\1/p')
    stop "$mp"
}
mem "$old" mem-old --threads $old_threads $old_enrol
m_old_idle=$m_idle; m_old_agents=$m_agents; m_old_peak=$m_peak
mem "$bin/tallowguard-server" mem-new $new_enrol
printf "before %8.1f idle %8.1f with agents %8.1f downloading (%+.1f)\n" "$(div $m_old_idle 1024)" \
    "$(div $m_old_agents 1024)" "$(div $m_old_peak 1024)" "$(div $((m_old_peak - m_old_idle)) 1024)"
printf "server %8.1f idle %8.1f with agents %8.1f downloading (%+.1f)\n" "$(div $m_idle 1024)" \
    "$(div $m_agents 1024)" "$(div $m_peak 1024)" "$(div $((m_peak - m_idle)) 1024)"

printf "%-52s %10s %10s\n" "" "measured" "target"
printf "%-52s %10d %10s\n" "heartbeats per second, flat out (mean)" $r_new "-"
printf "%-52s %10.2f %10.2f\n" "ratio to the server before (flat out)" "$(div $r_new $r_old)" 1.00
printf "%-52s %10.2f %10.2f\n" "ratio to the bare Beast handler (flat out)" "$(div $r_new $r_bare)" 0.50
printf "%-52s %10d %10d\n" "heartbeats per second held beside $slow slow" "$(rate "$ps")" $target
printf "%-52s %10.1f %10.1f\n" "p99 latency at that rate (ms)" "$(ms "$ps" p99_us)" 20
printf "%-52s %10.1f %10.1f\n" "MB above idle during 20 downloads of 100 MB" \
    "$(div $((m_peak - m_idle)) 1024)" 64
printf "agents served at one heartbeat per 15 minutes: %d (flat-out rate x 900 s)\n" $((r_new * 900))
