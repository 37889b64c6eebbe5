#!/usr/bin/env bash
# Main job: sets up, builds, and shows what is in the bundled sample grid.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2
build/cli/orvisk-info tests/data/grid/tiny.dsaa
