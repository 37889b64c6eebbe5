#!/usr/bin/env bash
# Installs the Debian package on this machine as a user would, tries every
# program from /usr/bin, and removes the package again.
#   tools/test-install.sh [orvisk_*.deb]
# Without an argument the package is built first (tools/package.sh). Needs root,
# since apt-get installs into /usr; as another user it skips with a message.
# Exit status 0 when every check passed.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "install test skipped: it installs the package with apt-get and needs root"
    exit 0
fi
if dpkg-query -W -f='${Status}' orvisk 2>/dev/null | grep -q 'install ok installed'; then
    echo "install test: the package orvisk is installed already; remove it first" >&2
    exit 1
fi
deb=${1:-}
if [ -z "$deb" ]; then
    deb=$(tools/package.sh | tail -n 1) || exit 1
fi

work=$(mktemp -d)
chmod 755 "$work"
xvfb_pid=
orvisk_pid=
installed=
cleanup() {
    [ -n "$orvisk_pid" ] && kill "$orvisk_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    [ -n "$installed" ] && apt-get remove -y --purge orvisk >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports a failure
    local what=$1
    shift
    if "$@" >"$work/out" 2>"$work/err"; then
        echo "ok    $what"
    else
        echo "FAIL  $what" >&2
        sed 's/^/      /' "$work/out" "$work/err" | head -n 20 >&2
        failures=$((failures + 1))
    fi
}

# The package asks for the libraries the programs link, nothing of the build or tests.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
check "no build or test package among the dependencies" \
    bash -c '! grep -qE -- "-dev\b|gtest|gmock|benchmark|clang|xvfb|xdotool|cmake" <<<"$1"' _ "$depends"

cp "$deb" "$work/"
if ! (cd "$work" && DEBIAN_FRONTEND=noninteractive apt-get install -y ./"$(basename "$deb")") \
    >"$work/apt.log" 2>&1; then
    cat "$work/apt.log" >&2
    echo "install test: apt-get could not install $deb" >&2
    exit 1
fi
installed=1
echo "ok    apt-get install ./$(basename "$deb")"

expected=(
    /usr/bin/orvisk /usr/bin/orvisk-batch /usr/bin/orvisk-info /usr/bin/orvisk-make-sample
    /usr/share/orvisk/vell_widgets.tcl /usr/share/orvisk/orvisk.tcl
    /usr/share/orvisk/sample/sample.grd /usr/share/orvisk/sample/round.kvla
    /usr/share/orvisk/presets/classic.json /usr/share/orvisk/presets/real-scan.json
    /usr/share/man/man1/orvisk.1.gz /usr/share/man/man1/orvisk-batch.1.gz
    /usr/share/man/man1/orvisk-info.1.gz /usr/share/man/man1/orvisk-make-sample.1.gz
    /usr/share/applications/orvisk.desktop /usr/share/icons/hicolor/scalable/apps/orvisk.svg
    /usr/share/doc/orvisk/README.md /usr/share/doc/orvisk/LICENSE /usr/share/doc/orvisk/docs/batch.md
)
check "the package holds the programs, scripts, sample, man pages, desktop entry and docs" \
    bash -c 'for f in "$@"; do dpkg -L orvisk | grep -qx "$f" || { echo "missing $f"; exit 1; }; done' \
    _ "${expected[@]}"
check "the desktop entry is valid" desktop-file-validate /usr/share/applications/orvisk.desktop

for program in orvisk orvisk-batch orvisk-info orvisk-make-sample; do
    check "$program --help and --version" bash -c \
        '"$1" --help | grep -q "^Usage: $2 " && "$1" --version | grep -qx "$2 [0-9.]*"' \
        _ "/usr/bin/$program" "$program"
done

sample=/usr/share/orvisk/sample
check "orvisk-batch analyses the installed sample" bash -c '
    /usr/bin/orvisk-batch -t "$1/round.kvla" -t "$1/dumbbell.kvla" -t "$1/rod.grd" \
        -t "$1/ring.kvla" -o "$2/report.csv" --png "bestfit=$2/bestfit.png" "$1/sample.grd" &&
    [ "$(wc -l <"$2/report.csv")" -gt 10 ] && [ -s "$2/bestfit.png" ]' _ "$sample" "$work"

check "orvisk-batch --preset real-scan takes the installed preset" bash -c '
    /usr/bin/orvisk-batch --preset real-scan --record "$2/preset.json" "$1/sample.grd" &&
    grep -q "\"level\": \"auto\"" "$2/preset.json"' _ "$sample" "$work"

check "orvisk-info describes the installed sample" bash -c \
    '/usr/bin/orvisk-info "$1/sample.grd" | grep -q "lattice: 256 x 256 samples"' _ "$sample"
check "orvisk-info --json describes the installed sample" bash -c '
    /usr/bin/orvisk-info --json "$1/sample.grd" | /usr/bin/python3 -c "
import json, sys
info = json.load(sys.stdin)
plane = info[\"planes\"][0]
assert info[\"file\"] == sys.argv[1] and info[\"format\"] == \"DSBB binary grid\", info
assert (info[\"nx\"], info[\"ny\"], info[\"calibrated\"], info[\"blank\"]) == (256, 256, True, 0), info
assert info[\"default_channel\"] == plane[\"name\"] == \"sample.grd\" and plane[\"units\"] == \"nm\", plane
assert plane[\"samples\"] == 65536 and plane[\"min\"] <= plane[\"mean\"] <= plane[\"max\"], plane
" "$1/sample.grd"' _ "$sample"

# The interactive program, started away from any copy of its scripts, must find them in
# /usr/share/orvisk and open its three image windows.
display_file=$work/display
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$display_file")"
mkdir "$work/home"
(cd "$work/home" && exec /usr/bin/orvisk -v "$sample/sample.grd") \
    >"$work/orvisk.out" 2>"$work/orvisk.err" &
orvisk_pid=$!
windows_up() {
    local title
    for title in "Original or Substrate-Fit Image" Flattened "Best Fit"; do
        xdotool search --name "^$title\$" >/dev/null 2>&1 || return 1
    done
}
for _ in $(seq 300); do
    windows_up && break
    kill -0 "$orvisk_pid" 2>/dev/null || break
    sleep 0.1
done
check "orvisk -v opens its image windows on the installed sample" windows_up
check "orvisk -v says which file it reads" \
    grep -qx "Reading data file $sample/sample.grd" "$work/orvisk.err"
if ! windows_up; then sed 's/^/      /' "$work/orvisk.err" >&2; fi
kill "$orvisk_pid" 2>/dev/null
wait "$orvisk_pid" 2>/dev/null
orvisk_pid=

apt-get remove -y --purge orvisk >/dev/null 2>&1
installed=
check "apt-get remove takes the programs away" bash -c '! [ -e /usr/bin/orvisk-batch ]'

if [ "$failures" -ne 0 ]; then
    echo "install test: $failures check(s) failed" >&2
    exit 1
fi
echo "install test: all checks passed"
