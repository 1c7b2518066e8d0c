#!/bin/sh
# Everything CI runs, on a fresh Debian 12 machine: installs what is missing,
# checks formatting, builds the native core (sanitizers, fuzzers; then the
# core tests again under ThreadSanitizer) and both MinGW programs, and runs
# every test (natively, and under Wine against the shipped i686 program; the
# x86_64 program's unit tests and the suites where it differs).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
cd "$root"

echo "== format check"
files=$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'bench/*.cpp' 'server/*.cpp' 'server/*.h' 2>/dev/null || true)
if [ -n "$files" ]; then
    clang-format --dry-run --Werror $files
fi

echo "== layer check"
python3 tools/check-layers.py

echo "== native core (clang, ASan, UBSan)"
tools/build.sh native
ctest --test-dir build/native --output-on-failure -j2

echo "== native core tests (clang, ThreadSanitizer)"
tools/build.sh tsan
# clang 14's ThreadSanitizer cannot map its shadow memory on kernels with
# more than 28 bits of mmap randomisation; without address randomisation it
# can, so the tests run under setarch -R where that is allowed.
norand=""
setarch "$(uname -m)" -R true 2>/dev/null && norand="setarch $(uname -m) -R"
# The browser tests drive the same console endpoints the server suites do;
# they run once, above, which keeps CI within its time.
$norand ctest --test-dir build/tsan --output-on-failure -j2 -E '^console_browser_'

echo "== i686 program (shipped build): every unit and end-to-end test under Wine"
tools/build.sh win32
ctest --test-dir build/win32 --output-on-failure -j2

# The x86_64 program differs from the i686 one where WoW64 would: its
# install folder and registry view (install), and the system folder and Run
# keys it reads without redirection (detect).
echo "== x86_64 program: unit tests and the suites of what only it has, under Wine"
tools/build.sh win64
ctest --test-dir build/win64 --output-on-failure -j2 \
    -R '^(core_tests_wine|shell_tests_wine|shell_tests_utf8_wine|e2e_test_install|e2e_test_detect)$'
