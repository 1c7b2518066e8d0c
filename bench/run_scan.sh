#!/bin/sh
# Scan benchmark: `Tallowguard.exe --scan` under Wine against baselines run
# side by side on the same generated trees:
#   - find ... | xargs sha256sum over the files with executable extensions
#     (the files our scan inspects),
#   - clamscan -r restricted to those extensions, with the same digests as a
#     .hsb database (sha256:size:name lines); clamav is installed here
#     (Debian package) when missing, for this benchmark only,
#   - main's build of Tallowguard (TG_BASE_EXE, when given): today's figure,
#   - the x86_64 program beside the shipped i686 one (both when built; the
#     figures and ratios are the i686 program's, BUILDS="win32 win64"),
#   - the machine's hashing limit, openssl speed -evp sha256 -multi <cores>
#     at 64 KiB blocks: the scan's bytes per second are printed over it,
#   - Wine's floor (bench/read_floor_win32.c): the same tree listed and
#     every executable-type file read once, one thread per core, nothing
#     done with the bytes; what any scanner running under Wine pays.
# Two trees of FILES files each:
#   full   - files full of data (no sparse tails): half random bytes, half
#            PE-like (headers, sections of code-like bytes, import names,
#            strings); 60% with executable extensions; 1 KiB to 512 KiB,
#            log-uniform;
#   sparse - 30% with executable extensions (some upper-case); 1 KiB to
#            4 MiB, log-uniform; random first 16 KiB, the rest sparse.
# signatures.db has SIGS lines, PLANTED of which match files in each tree.
# Our scan runs with the signature index in place (built by one --status
# run before, as the installed agent leaves it); main's build has none.
# Each tool runs ROUNDS times, interleaved. Printed: the best time of each,
# and the median of the per-round ratios (each round runs them under the
# same machine load, so these hold up better on a busy machine).
#
# usage: bench/run_scan.sh   (FILES=20000 SIGS=1000000 ROUNDS=1 PLANTED=20
#                             TREES="full sparse" TG_BASE_EXE=... BUILDS=...)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
FILES=${FILES:-20000}
SIGS=${SIGS:-1000000}
ROUNDS=${ROUNDS:-1}
PLANTED=${PLANTED:-20}
TREES=${TREES:-full sparse}
base_exe=${TG_BASE_EXE:-}
set -- ${BUILDS:-win32 win64}
main_build=$1
exe="$root/build/$main_build/Tallowguard.exe"
[ -f "$exe" ] || "$root/tools/build.sh" "$main_build"
# The other program, run beside it when built.
other_exe=""
[ $# -lt 2 ] || [ ! -f "$root/build/$2/Tallowguard.exe" ] || other_exe="$root/build/$2/Tallowguard.exe"
if ! command -v clamscan >/dev/null 2>&1; then
    echo "== installing clamav (for this benchmark only)"
    apt-get install -y clamav >/dev/null 2>&1 ||
        { apt-get update >/dev/null 2>&1 && apt-get install -y clamav >/dev/null 2>&1; } || true
fi
command -v clamscan >/dev/null 2>&1 || { echo "clamscan is needed (apt-get install clamav)" >&2; exit 1; }

prefix="$root/build/bench-prefix"
"$root/tools/wine-prefix.sh" "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
data="$prefix/drive_c/ProgramData/Tallowguard"

# Under /tmp so that Wine reaches it as Z:\tmp\...
work=$(mktemp -d /tmp/tg-bench.XXXXXX)
keeper=""
cleanup() {
    [ -n "$keeper" ] && kill "$keeper" 2>/dev/null
    wineserver -k 2>/dev/null || true
    rm -rf "$work" "$data"
}
trap cleanup EXIT INT TERM

# The prefix stays booted for the whole run, as Windows is: an idle Wine
# process holds Wine's server and services up, so that each of our runs
# measures the scan, not Wine's own start-up after the baselines' minute.
mkdir -p "$root/bench/out"
x86_64-w64-mingw32-gcc -O2 -static -mwindows "$root/bench/engine_helper_win32.c" \
    -o "$root/bench/out/engine_idle.exe"
x86_64-w64-mingw32-gcc -O2 -municode -static "$root/bench/read_floor_win32.c" \
    -o "$root/bench/out/read_floor.exe"
wine "$root/bench/out/engine_idle.exe" idle </dev/null >/dev/null 2>&1 &
keeper=$!
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

echo "== generating trees ($TREES) of $FILES files and $SIGS signatures in $work"
python3 "$root/bench/scan_trees.py" "$work" "$FILES" "$SIGS" "$PLANTED" $TREES

cores=$(nproc)
limit=$(openssl speed -evp sha256 -multi "$cores" -bytes 65536 -seconds 3 2>/dev/null |
    awk '$1 == "sha256" { v = $2; sub(/k$/, "", v); printf "%.0f\n", v * 1000 }')
echo "== hashing limit: openssl sha256, $cores processes, 64 KiB blocks: ${limit:-?} bytes/s"

inc="exe|dll|scr|com|pif|cpl|msi|bat|cmd|ps1|vbs|vbe|js|jse|wsf|wsh|jar|hta|lnk|gadget"
find_args=$(echo "$inc" | tr '|' '\n' | sed 's/.*/-iname *.& -o/' | tr '\n' ' ' | sed 's/ -o $//')

now() { date +%s.%N; }
min() { if [ -z "$1" ]; then echo "$2"; else python3 -c "print(min($1, $2))"; fi; }

# A fresh data directory with signatures.db, and the listed files back in
# the tree; for our build, the index as its first run leaves it.
prepare() {
    rm -rf "$data"
    mkdir -p "$data"
    cp "$work/signatures.db" "$data/signatures.db"
    cp -al --remove-destination "$work/stash-$kind/." "$tree/"
    if [ "$1" = ours ]; then
        wine "$exe" --status </dev/null >/dev/null 2>&1
    fi
}

# One timed run of a Tallowguard build: sets t_run, n_run and summary.
run_agent() {
    prepare "$1"
    t0=$(now)
    wine "$2" --scan "$wtree" </dev/null >"$work/$1.out" 2>&1
    t1=$(now)
    t_run=$(python3 -c "print(round($t1 - $t0, 3))")
    summary=$(grep "scan done:" "$work/$1.out" | sed 's/.*scan done: //')
    n_run=$(echo "$summary" | sed 's/ files.*//')
}

: >"$work/results"
for kind in $TREES; do
    tree="$work/$kind"
    wtree="Z:$(echo "$tree" | tr / '\\')"
    bytes=$(cat "$work/$kind.bytes")
    best_ours=""; best_base=""; best_other=""; best_sha=""; best_clam=""; best_floor=""; rounds_sha=""; rounds_clam=""
    for r in $(seq 1 "$ROUNDS"); do
        echo "== $kind tree, round $r"
        t0=$(now)
        # shellcheck disable=SC2086
        n_sha=$(set -f; find "$tree" -type f \( $find_args \) -print0 | xargs -0 sha256sum | wc -l)
        t1=$(now)
        t_sha=$(python3 -c "print(round($t1 - $t0, 3))")
        echo "sha256sum:    $n_sha files in ${t_sha}s"

        t0=$(now)
        clamscan -r --no-summary -i -d "$work/bench.hsb" --include="(?i)\\.($inc)\$" "$tree" \
            >"$work/clam.out" 2>&1 || true
        t1=$(now)
        t_clam=$(python3 -c "print(round($t1 - $t0, 3))")
        n_clam_found=$(grep -c "FOUND" "$work/clam.out" || true)
        echo "clamscan:     ${t_clam}s ($n_clam_found found)"

        if [ -n "$base_exe" ]; then
            run_agent base "$base_exe"
            echo "main's build: ${t_run}s ($summary)"
            best_base=$(min "$best_base" "$t_run")
        fi

        t0=$(now)
        floor_out=$(wine "$root/bench/out/read_floor.exe" "$wtree" "$inc" </dev/null 2>/dev/null)
        t1=$(now)
        t_floor=$(python3 -c "print(round($t1 - $t0, 3))")
        echo "Wine's floor: ${t_floor}s ($floor_out)"
        best_floor=$(min "$best_floor" "$t_floor")

        if [ -n "$other_exe" ]; then
            run_agent ours "$other_exe"
            echo "$2 build:  ${t_run}s ($summary)"
            best_other=$(min "$best_other" "$t_run")
        fi

        run_agent ours "$exe"
        t_ours=$t_run
        n_ours=$n_run
        echo "Tallowguard ($main_build):  ${t_ours}s ($summary)"
        prepare base

        rounds_sha="$rounds_sha $(python3 -c "print(round($n_ours / $t_ours / ($n_sha / $t_sha), 3))")"
        rounds_clam="$rounds_clam $(python3 -c "print(round($n_ours / $t_ours / ($n_sha / $t_clam), 3))")"
        best_sha=$(min "$best_sha" "$t_sha")
        best_clam=$(min "$best_clam" "$t_clam")
        best_ours=$(min "$best_ours" "$t_ours")
    done
    echo "$kind $n_ours $best_ours ${best_base:-0} ${best_other:-0} $best_floor $n_sha $best_sha $best_clam $bytes${rounds_sha} |${rounds_clam}" >>"$work/results"
done

echo "== best of $ROUNDS ($cores cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(wine --version); the machine may be shared)"
python3 "$root/bench/scan_report.py" "$work/results" "${limit:-0}" "$main_build" "${2:-}"
