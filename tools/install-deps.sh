#!/bin/sh
# Installs the build and test tools from Debian's packages when missing.
set -eu
need=""
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need="$need mingw-w64"
command -v wine >/dev/null 2>&1 || need="$need wine64"
[ -x /usr/lib/wine/wine64 ] || need="$need wine64"
command -v Xvfb >/dev/null 2>&1 || need="$need xvfb"
# UI tests: screenshots (import) and window lookups (xwininfo, xdotool).
command -v import >/dev/null 2>&1 || need="$need imagemagick"
command -v xwininfo >/dev/null 2>&1 || need="$need x11-utils"
command -v xdotool >/dev/null 2>&1 || need="$need xdotool"
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
command -v clang++ >/dev/null 2>&1 || need="$need clang"
command -v clang-format >/dev/null 2>&1 || need="$need clang-format"
command -v python3 >/dev/null 2>&1 || need="$need python3"
[ -f /usr/src/googletest/CMakeLists.txt ] || need="$need googletest"
[ -f /usr/include/nlohmann/json.hpp ] || need="$need nlohmann-json3-dev"
# The fleet server (server/) and its benchmark (cpp-httplib only builds the
# server as it was before Beast, which bench/run_server.sh runs beside it).
[ -f /usr/include/httplib.h ] || need="$need libcpp-httplib-dev"
[ -f /usr/include/sqlite3.h ] || need="$need libsqlite3-dev"
# PostgreSQL storage (libpq), and the throwaway cluster its tests run on
# (tools/pg-test.sh: initdb and pg_ctl of PostgreSQL 15, psql).
[ -f /usr/include/postgresql/libpq-fe.h ] || need="$need libpq-dev"
[ -x /usr/lib/postgresql/15/bin/initdb ] || need="$need postgresql-15"
command -v psql >/dev/null 2>&1 || need="$need postgresql-client-15"
[ -f /usr/include/openssl/ssl.h ] || need="$need libssl-dev"
[ -f /usr/include/boost/beast.hpp ] || need="$need libboost-dev"
[ -f /usr/include/libpsl.h ] || need="$need libpsl-dev"
[ -f /usr/include/simdjson.h ] || need="$need libsimdjson-dev"
# The console's front end (web/: npm ci, type check and bundle at build
# time) and its browser tests (playwright-core driving Debian's chromium).
command -v node >/dev/null 2>&1 || need="$need nodejs"
command -v npm >/dev/null 2>&1 || need="$need npm"
[ -x /usr/bin/chromium ] || need="$need chromium"
# The embedded pages' test reads their gzip copies back.
[ -f /usr/include/zlib.h ] || need="$need zlib1g-dev"
# The console's password hashes (Argon2id).
[ -f /usr/include/sodium.h ] || need="$need libsodium-dev"
command -v pkg-config >/dev/null 2>&1 || need="$need pkg-config"
command -v openssl >/dev/null 2>&1 || need="$need openssl"
command -v wrk >/dev/null 2>&1 || need="$need wrk"
# Several servers behind a load balancer: the HAProxy test and bench/run_scale.sh.
command -v haproxy >/dev/null 2>&1 || need="$need haproxy"
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need="$need libclang-rt-14-dev"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if [ -n "$need" ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need >/dev/null
fi
# Wine's 32-bit half runs the shipped i686 program (the tests run it).
if ! dpkg -s wine32:i386 >/dev/null 2>&1; then
    $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wine32:i386 >/dev/null
fi
# playwright-core (the console's browser tests) needs Node 20 or later;
# Debian 12's own nodejs is 18 (NodeSource's or Debian 13's are 20+).
if [ "$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)" -lt 20 ]; then
    echo "install-deps: the console's tests need Node.js 20 or later (node --version: $(node --version 2>/dev/null))" >&2
fi
