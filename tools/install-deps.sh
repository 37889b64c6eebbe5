#!/usr/bin/env bash
# Installs the Debian 12 packages the project runs, builds and tests with.
#   tools/install-deps.sh [--runtime] [--build] [--test]
#     --runtime  what the built programs need to run
#     --build    compilers, CMake and the development packages; dpkg-dev and help2man
#                for the Debian package and the manual pages; pybind11, numpy and pip
#                for the Python module
#     --test     GoogleTest, Google Benchmark, clang with its sanitizer runtime, Xvfb and
#                the X tools of the window tests, ImageMagick's convert, numpy, pytest,
#                matplotlib and scikit-image for the Python module's tests,
#                Slurm with munge for the single-node cluster test, and Chromium
#                with chromedriver, selenium and PIL for the HTML report's test
# Without an option it installs all three, as tools/run.sh and tools/test.sh need.
# Safe to run again: a second run only confirms the packages are there.
set -euo pipefail
runtime=(
    libtcl8.6 libtk8.6 libglut3.12 libopengl0 libglx0 libglx-mesa0 libmagickcore-6.q16-6 libssl3
    libfftw3-double3 libdeflate0
    fonts-dejavu-core
)
build=(
    build-essential cmake pkg-config
    tcl-dev tk-dev freeglut3-dev libgl1-mesa-dev libglu1-mesa-dev libmagickcore-6.q16-dev
    dpkg-dev help2man libssl-dev nlohmann-json3-dev libfftw3-dev libdeflate-dev
    pybind11-dev python3-pybind11 python3-dev python3-numpy python3-setuptools python3-pip python3-venv
)
test=(
    clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libx11-dev
    xvfb xauth x11-apps x11-utils xdotool imagemagick desktop-file-utils python3-numpy
    python3-pytest python3-matplotlib python3-skimage
    slurm-wlm munge
    chromium chromium-driver python3-selenium python3-pil firefox-esr
)
packages=()
for option in "$@"; do
    case $option in
        --runtime) packages+=("${runtime[@]}") ;;
        --build) packages+=("${build[@]}") ;;
        --test) packages+=("${test[@]}") ;;
        --help)
            sed -n '2,13s/^# \{0,1\}//p' "$0"
            exit 0
            ;;
        *)
            echo "install-deps: unknown option $option" >&2
            echo "Usage: tools/install-deps.sh [--runtime] [--build] [--test]" >&2
            exit 2
            ;;
    esac
done
[ $# -eq 0 ] && packages=("${runtime[@]}" "${build[@]}" "${test[@]}")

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
