#!/bin/sh
# How far the fleet server scales out, three set-ups side by side in one run:
#   sqlite   one server on an SQLite file (the baseline);
#   pg       one server on PostgreSQL;
#   pg x2    two servers on one PostgreSQL database behind HAProxy
#            (docs/haproxy.cfg's balancing and checks, without TLS).
# Heartbeats per second flat out over 256 connections of 256 distinct agents
# (Debian's wrk and bench/heartbeat.lua, as bench/run_server.sh), rounds
# alternating, each set-up's mean with its ratio to the first, and where the
# CPU went (cores busy during the rounds, from /proc/PID/stat before and
# after): the servers, PostgreSQL (the postmaster and its backends) and
# HAProxy; wrk takes what is left. PostgreSQL is tools/pg-test.sh's throwaway
# cluster: a Unix socket, fsync off.
# Then a fleet coming back at once (bench/returning.lua), on a new server
# and database each, SQLite and PostgreSQL: N agents register, then each
# sends its first heartbeat, each on a connection of its own over at most
# 256 at a time; the time until every one was answered, and the errors.
# usage: bench/run_scale.sh [seconds-per-round] [rounds] [returning-agents]
#        (returning-agents: 100000 unless given; 0 leaves that part out)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${TG_TEST_DB:-}" ]; then
    exec "$root/tools/pg-test.sh" "$0" "$@"
fi
secs=${1:-8}
rounds=${2:-2}
back=${3:-100000}
conns=256
threads=4
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
for t in wrk haproxy psql; do
    command -v $t >/dev/null 2>&1 || { echo "$t is missing (tools/install-deps.sh)" >&2; exit 1; }
done
gen=""
command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
cmake -S "$root" -B "$root/build/bench" $gen -DTG_NATIVE=ON -DTG_SANITIZE=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/bench" --target tallowguard-server >/dev/null
bin="$root/build/bench/server/tallowguard-server"
work=$(mktemp -d /tmp/tg-bench-scale.XXXXXX)
chmod 755 "$work"
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
tck=$(getconf CLK_TCK)
# The cluster's postmaster (its backends are its children).
pg_host=$(echo "$TG_TEST_DB" | sed -n 's/.*host=\([^&]*\).*/\1/p')
postmaster=$(head -1 "$pg_host/data/postmaster.pid")

# Starts a server; sets $port and $last.
start() {
    out=$(mktemp "$work/out.XXXXXX")
    "$@" >"$out" 2>"$out.err" &
    pids="$pids $!"
    last=$!
    i=0
    while ! grep -q "^listening on" "$out" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 400 ] && { cat "$out.err" >&2; exit 1; }
        sleep 0.05
    done
    port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$out")
}
newdb() { # name -> a PostgreSQL URI of a new database on the cluster
    psql -X -q -v ON_ERROR_STOP=1 "$TG_TEST_DB" -c "CREATE DATABASE $1;" >/dev/null
    echo "$TG_TEST_DB" | sed "s#:///postgres?#:///$1?#"
}
policies() { # db
    for p in "policy_realtime true" "policy_scan_hours 24"; do
        "$bin" admin --db "$1" policy set $p >/dev/null
    done
    "$bin" admin --db "$1" policy set policy_rw_sens '"normal"' --group default >/dev/null
}
serve() { # db -> $port, $last
    start "$bin" --db "$1" --listen 127.0.0.1:0 --threads $threads --enrol-open \
        --max-per-address 5000
}
# Clock ticks (user + system) of the processes given, and of the
# postmaster's children when it is among them.
ticks() {
    list="$*"
    case " $list " in *" $postmaster "*)
        list="$list $(cat /proc/[0-9]*/stat 2>/dev/null |
            awk -v p="$postmaster" '{ pid = $1; sub(/^.*\) /, ""); if ($2 == p) print pid }' |
            tr '\n' ' ')" ;;
    esac
    for p in $list; do
        sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 }'
    done | awk '{ s += $1 } END { print s + 0 }'
}
run() { # port agents -> RESULT line
    TG_AGENTS="$2" TG_WRK_THREADS=2 wrk -t2 -c$conns -d"$secs"s --timeout 5s \
        -s "$root/bench/heartbeat.lua" "http://127.0.0.1:$1" | grep '^RESULT' ||
        echo "RESULT requests=0 duration_us=1 p50_us=0 p99_us=0 errors=0 non2xx=0"
}
field() { echo "$1" | sed -n "s/.* $2=\([0-9]*\).*/\1/p"; }
rate() { echo $(( $(field "$1" requests) * 1000000 / $(field "$1" duration_us) )); }
div() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }

echo "machine: $(nproc) cores, $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg); shared with other work (ratios count)"
# sqlite: one server on a file.
serve "$work/fleet.db"
s_pids=$last; s_port=$port
python3 "$root/bench/server_load.py" register "$s_port" $conns >"$work/a-sqlite.txt"
policies "$work/fleet.db"
# pg: one server on PostgreSQL.
db1=$(newdb tg_scale_one)
serve "$db1"
p_pids=$last; p_port=$port
python3 "$root/bench/server_load.py" register "$p_port" $conns >"$work/a-pg.txt"
policies "$db1"
# pg x2: two servers on another database, HAProxy in front.
db2=$(newdb tg_scale_two)
serve "$db2"
h_pids=$last; h1=$port
serve "$db2"
h_pids="$h_pids $last"; h2=$port
h_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/haproxy.cfg" <<EOF
global
    maxconn 4000
    stats socket $work/haproxy.sock level admin
defaults
    mode tcp
    retries 2
    option redispatch
    timeout connect 5s
    timeout client 2m
    timeout server 2m
    timeout check 5s
frontend fleet
    bind 127.0.0.1:$h_port
    default_backend fleet_servers
backend fleet_servers
    balance leastconn
    option httpchk GET /healthz
    http-check expect status 200
    default-server check inter 2s fall 2 rise 2 maxconn 10000
    server fleet1 127.0.0.1:$h1
    server fleet2 127.0.0.1:$h2
EOF
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
ha_pid=$!
pids="$pids $ha_pid"
i=0
until [ "$(echo "show stat" | python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"show stat\n")
d = b""
while True:
    c = s.recv(65536)
    if not c: break
    d += c
print(sum(1 for l in d.decode().splitlines() if l.startswith("fleet_servers,fleet") and ",UP," in l))
' "$work/haproxy.sock" 2>/dev/null || echo 0)" = 2 ]; do
    i=$((i + 1))
    [ $i -gt 200 ] && { cat "$work/haproxy.log" >&2; exit 1; }
    sleep 0.05
done
python3 "$root/bench/server_load.py" register "$h_port" $conns >"$work/a-ha.txt"
policies "$db2"

for p in "$s_port a-sqlite" "$p_port a-pg" "$h_port a-ha"; do # warm-up
    set -- $p
    full=$secs; secs=2
    run "$1" "$work/$2.txt" >/dev/null
    secs=$full
done
echo "-- flat out, $conns connections of distinct agents, rounds alternating; cores busy: servers, postgres, haproxy"
# Totals per set-up: heartbeats/s, errors, and CPU ticks of each part.
for k in s p h; do eval "t_$k=0 e_$k=0 cs_$k=0 cp_$k=0 ch_$k=0 w_$k=0"; done
one() { # key port agents server-pids
    k=$1; port=$2; agents=$3; shift 3
    a0=$(ticks "$@"); b0=$(ticks "$postmaster"); c0=$(ticks "$ha_pid")
    w0=$(date +%s%N)
    res=$(run "$port" "$agents")
    w1=$(date +%s%N)
    a1=$(ticks "$@"); b1=$(ticks "$postmaster"); c1=$(ticks "$ha_pid")
    wall=$(( (w1 - w0) / 1000000 ))
    eval "t_$k=\$((t_$k + $(rate "$res"))); e_$k=\$((e_$k + $(field "$res" errors) + $(field "$res" non2xx)))"
    eval "cs_$k=\$((cs_$k + a1 - a0)); cp_$k=\$((cp_$k + b1 - b0)); ch_$k=\$((ch_$k + c1 - c0)); w_$k=\$((w_$k + wall))"
    cores() { awk "BEGIN { printf \"%.2f\", $1 * 1000 / $tck / $wall }"; }
    printf "  %-7s %7d/s  p99 %6.1f ms  cores: servers %s, postgres %s, haproxy %s\n" "$k" \
        "$(rate "$res")" "$(awk "BEGIN { print $(field "$res" p99_us) / 1000 }")" \
        "$(cores $((a1 - a0)))" "$(cores $((b1 - b0)))" "$(cores $((c1 - c0)))"
}
r=1
while [ "$r" -le "$rounds" ]; do
    echo "round $r"
    one s "$s_port" "$work/a-sqlite.txt" $s_pids
    one p "$p_port" "$work/a-pg.txt" $p_pids
    one h "$h_port" "$work/a-ha.txt" $h_pids
    r=$((r + 1))
done
recorded() { # db -> heartbeats the database counted
    "$bin" admin --db "$1" agents --json |
        python3 -c 'import json,sys; print(sum(a["heartbeats"] for a in json.load(sys.stdin)))'
}
echo "-- means over $rounds rounds of ${secs} s (cores: CPU seconds per second of the rounds)"
printf "%-34s %12s %8s %8s %8s %8s %8s %10s\n" "" "heartbeats/s" "ratio" "servers" "postgres" \
    "haproxy" "errors" "recorded"
for row in "s sqlite, one server|$work/fleet.db" "p postgresql, one server|$db1" \
    "h postgresql, two behind haproxy|$db2"; do
    k=${row%% *}; rest=${row#* }; name=${rest%%|*}; db=${rest#*|}
    eval "t=\$t_$k e=\$e_$k cs=\$cs_$k cp=\$cp_$k ch=\$ch_$k w=\$w_$k"
    mean=$((t / rounds))
    c() { awk "BEGIN { printf \"%.2f\", $1 * 1000 / $tck / $w }"; }
    printf "%-34s %12d %8s %8s %8s %8s %8d %10d\n" "$name" $mean "$(div $mean $((t_s / rounds)))" \
        "$(c $cs)" "$(c $cp)" "$(c $ch)" $e "$(recorded "$db")"
done
printf "agents at one heartbeat per 15 minutes (heartbeats/s x 900): sqlite %d, postgresql %d, two behind haproxy %d\n" \
    $((t_s / rounds * 900)) $((t_p / rounds * 900)) $((t_h / rounds * 900))

[ "$back" -gt 0 ] || exit 0
echo "-- $back agents back at once: each registers, then sends its first heartbeat;" \
    "a connection each, $conns at a time"
# Timed from wrk's start to the last of its threads done (TG_DONE.i), then
# wrk is stopped (SIGINT: it prints its summary); its -d only bounds a run
# gone wrong.
returning() { # phase port file -> RESULT line with duration_us
    rm -f "$work/done".*
    t0=$(date +%s%N)
    TG_PHASE=$1 TG_COUNT=$back TG_OUT="$3" TG_AGENTS="$3" TG_DONE="$work/done" TG_WRK_THREADS=2 \
        wrk -t2 -c$conns -d600s --timeout 10s -s "$root/bench/returning.lua" \
        "http://127.0.0.1:$2" >"$work/wrk.out" 2>&1 &
    wp=$!
    while [ "$(ls "$work"/done.* 2>/dev/null | wc -l)" -lt 2 ] && kill -0 $wp 2>/dev/null; do
        sleep 0.05
    done
    t1=$(cat "$work"/done.* 2>/dev/null | sort -n | tail -1)
    kill -INT $wp 2>/dev/null || true
    wait $wp || true
    line=$(grep '^RESULT' "$work/wrk.out" || echo "RESULT agents=$back answered=0 refused=0 errors=0")
    echo "$line duration_us=$(( (${t1:-$t0} - t0) / 1000 + 1 ))"
}
printf "%-22s %10s %10s %8s %10s %12s %10s %8s %10s\n" "" "register s" "per s" "ratio" \
    "unanswered" "heartbeat s" "per s" "ratio" "unanswered"
r_base=0 h_base=0
for row in "sqlite|$work/back.db" "postgresql|$(newdb tg_scale_back)"; do
    name=${row%%|*}; db=${row#*|}
    serve "$db"
    reg=$(returning register "$port" "$work/back-$name")
    cat "$work/back-$name".[0-9]* >"$work/back-$name.txt"
    hb=$(returning heartbeat "$port" "$work/back-$name.txt")
    kill "$last"
    ru=$(field "$reg" duration_us); hu=$(field "$hb" duration_us)
    [ "$r_base" = 0 ] && r_base=$ru && h_base=$hu
    # Not answered 200: refused, or lost to a socket error (never sent again).
    re=$((back - $(field "$reg" answered)))
    he=$((back - $(field "$hb" answered)))
    printf "%-22s %10s %10d %8s %10d %12s %10d %8s %10d\n" "$name, one server" \
        "$(div "$ru" 1000000)" $((back * 1000000 / ru)) "$(div "$ru" "$r_base")" "$re" \
        "$(div "$hu" 1000000)" $((back * 1000000 / hu)) "$(div "$hu" "$h_base")" "$he"
done
echo "(ratio: time against sqlite's; unanswered: refused, or lost to a socket error)"
