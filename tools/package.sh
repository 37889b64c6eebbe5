#!/usr/bin/env bash
# Builds the Debian package orvisk_<version>-1_<arch>.deb with CPack.
#   tools/package.sh [BUILD_DIR]
# BUILD_DIR defaults to build-package, configured here as a Release build of the
# programs alone (no tests, no benchmarks); an existing build tree such as build/
# may be named instead. The package lands in BUILD_DIR/package/; its path is the
# last line printed. Needs the packages of tools/install-deps.sh --build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVISK_TESTS=OFF -DORVISK_BENCH=OFF \
        >/dev/null
fi
# The usual parallel-build setting, else one job per processor.
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
rm -f "$build"/package/orvisk_*.deb
if ! (cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1; then
    cat "$build/cpack.log" >&2
    echo "package: cpack failed (log: $build/cpack.log)" >&2
    exit 1
fi
deb=$(ls "$build"/package/orvisk_*.deb)
echo "$deb"
