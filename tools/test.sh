#!/usr/bin/env bash
# Builds everything and runs the whole test suite: first the unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer (clang), then the Debian
# package of the normal build is installed and tried (tools/test-install.sh,
# as root only), then every test of the normal build, the X11 tests under a
# private Xvfb server. Exits non-zero on any failure; the last lines are
# ctest's summary.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/install-deps.sh || exit 1

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORVISK_SANITIZE=ON -DORVISK_BENCH=OFF -DORVISK_MANPAGES=OFF >/dev/null || exit 1
cmake --build build-asan -j2 || exit 1
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVISK_PYTHON=ON >/dev/null || exit 1
cmake --build build -j2 || exit 1

xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
    dispfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$dispfile" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$dispfile" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$dispfile")"
    rm -f "$dispfile"
fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null' EXIT

export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build-asan && ctest -L unit --output-on-failure -j2 --timeout 600) || status=1
echo "== the Debian package, installed and tried"
if [ "$(id -u)" -eq 0 ]; then
    deb=$(tools/package.sh build | tail -n 1) && tools/test-install.sh "$deb" || status=1
else
    tools/test-install.sh || status=1
fi
echo "== all tests"
(cd build && ctest --output-on-failure -j2 --timeout 900) || status=1
exit $status
