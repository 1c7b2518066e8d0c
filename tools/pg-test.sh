#!/bin/sh
# Runs a command beside a throwaway PostgreSQL cluster: made with initdb in
# a temporary folder as the user running it, listening only on a Unix socket
# in that folder, with fsync off (nothing in it outlives the run), stopped
# and removed when the command ends, however it ends. The command finds the
# cluster's maintenance database in TG_TEST_DB (a libpq URI); the server
# tests then make a database of their own per server. PostgreSQL refuses to
# run as root: a root caller runs it as the user "postgres" (Debian's).
#   tools/pg-test.sh python3 -m unittest test_commands
set -eu
bin=${TG_PG_BIN:-/usr/lib/postgresql/15/bin}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tg-pg.XXXXXX")
as=""
if [ "$(id -u)" = 0 ]; then
    chown postgres "$dir"
    as="runuser -u postgres --"
fi
stop() {
    $as "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap stop EXIT
trap 'exit 130' INT TERM
$as "$bin/initdb" -D "$dir/data" -A trust -U tg -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    exit 1
}
$as "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start -o \
    "-k $dir -c listen_addresses= -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    >/dev/null || {
    cat "$dir/server.log" >&2
    exit 1
}
# A sanitizer build holds what it frees (ASan's quarantine, 256 MB) and
# every statement frees a libpq result: kept small, so that the tests of the
# server's memory see what the server itself holds.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=8"
export ASAN_OPTIONS
TG_TEST_DB="postgresql:///postgres?host=$dir&user=tg"
export TG_TEST_DB
status=0
"$@" || status=$?
exit $status
