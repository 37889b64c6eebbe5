#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with.
# Safe to run again: a second run only confirms the packages are there.
set -euo pipefail
packages=(
    build-essential cmake pkg-config clang libclang-rt-14-dev
    tcl-dev tk-dev freeglut3-dev libgl1-mesa-dev libglu1-mesa-dev libx11-dev
    libmagickcore-6.q16-dev imagemagick
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth x11-apps x11-utils xdotool fonts-dejavu-core
    python3-numpy
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
