#!/bin/sh
# The main job on a fresh machine: build Tallowguard.exe and run it under
# Wine on an example.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh" win64
prefix="$root/build/demo-prefix"
"$root/tools/wine-prefix.sh" "$prefix"
# The prefix's persistent wineserver goes when the demo ends.
trap '"$root/tools/wine-prefix.sh" --stop "$prefix"' EXIT
# Each run starts as on a new machine, with no data from an earlier run.
rm -rf "$prefix/drive_c/ProgramData/Tallowguard"
export WINEPREFIX="$prefix" WINEDEBUG=-all
tg() { echo "> Tallowguard.exe $*"; wine "$root/build/win64/Tallowguard.exe" "$@" </dev/null | cat; }

tg --set-server "  https://fleet.example.org// "
tg --set-server ""
tg --status

# A folder with the EICAR test file and a few heuristic samples, decoded
# from their stored form only now.
samples="$prefix/drive_c/demo-samples"
rm -rf "$samples"
echo "> making C:\\demo-samples with the EICAR test file and heuristic samples:"
python3 "$root/tests/e2e/samples.py" demo "$samples" | sed 's/^/    /'
scan=$(tg --scan 'C:\demo-samples')
printf "%s\n" "$scan"
tg --scan 'C:\demo-samples\holiday-photos.txt'
echo "> left in C:\\demo-samples:"
ls "$samples" | sed 's/^/    /'
tg --quarantine-list
id=$(printf "%s\n" "$scan" | sed -n 's/^\[DETECT\] QUARANTINED id=\([0-9]*\) threat=EICAR-Test-File .*/\1/p' | head -n 1)
if [ -n "$id" ]; then
    tg --quarantine-restore "$id"
    echo "> left in C:\\demo-samples:"
    ls "$samples" | sed 's/^/    /'
fi
tg --quarantine-list

# The fleet: the reference server on a free port of 127.0.0.1, the agent
# pointed at it, enrolled, one heartbeat, and what the server recorded.
server="$root/build/native/server/tallowguard-server"
[ -x "$server" ] || "$root/tools/build.sh" native
fleet=$(mktemp -d /tmp/tgdemo-fleet.XXXXXX)
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY
"$server" --db "$fleet/fleet.db" --listen 127.0.0.1:0 >"$fleet/out" 2>"$fleet/err" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; rm -rf "$fleet";
      "$root/tools/wine-prefix.sh" --stop "$prefix"' EXIT
url=""
for _ in $(seq 100); do
    url=$(sed -n 's/^listening on \(https*:\/\/[^ ]*\).*/\1/p' "$fleet/out" | head -n 1)
    [ -n "$url" ] && break
    sleep 0.1
done
echo "> tallowguard-server --db fleet.db --listen 127.0.0.1:0   (listening on $url)"
echo "> tallowguard-server admin --db fleet.db enrol-secret create --group demo"
key=$("$server" admin --db "$fleet/fleet.db" enrol-secret create --group demo 2>/dev/null)
echo "    (the secret, shown once)"
tg --set-server "$url" --enrol-secret "$key"
tg --register
tg --heartbeat
echo "> tallowguard-server admin --db fleet.db agents"
"$server" admin --db "$fleet/fleet.db" agents | sed 's/^/    /'
