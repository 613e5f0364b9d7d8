#!/usr/bin/env bash
# The bench with N emulated units against one unit alone, at the part's own erase and program times
# (VELTARO_UNIT_TIMING=realistic), each unit away 2 s after its upgrade: the wall time from the click on
# "Upgrade all offered units" to the last unit verified, through the real bench (tests/station/tst_bench,
# timedRun: the real window, the program's own dfu-util, the emulated units). RUNS runs each (default 3),
# alternating; prints every run, the medians and last "ratio X" = N units / one unit.
#   tools/bench_station.sh N [RUNS]
# Builds nothing: build first (./test.sh, or cmake --build build). Run it under nice -n 0.
set -euo pipefail
units="${1:?usage: $0 N [RUNS]}"
runs="${2:-3}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${UPGRADE_BUILD:-$root/build}"
driver="$build/tests/station/tst_bench"
[ -x "$driver" ] || { echo "missing $driver: build first" >&2; exit 69; }
export QT_QPA_PLATFORM=offscreen
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# One measured run with $1 units; prints its milliseconds.
measure() {
    local out
    if ! out="$(TMPDIR="$work" VELTARO_BENCH_UNITS="$1" "$driver" timedRun 2>&1)"; then
        echo "the run with $1 units failed:" >&2
        echo "$out" | grep -E "FAIL|Loc" >&2
        exit 1
    fi
    echo "$out" | awk '/^wall [0-9]+ units: / { print $4; exit }'
}

: > "$work/many.ms"
: > "$work/one.ms"
for run in $(seq "$runs"); do
    many=$(measure "$units")
    one=$(measure 1)
    echo "$many" >> "$work/many.ms"
    echo "$one" >> "$work/one.ms"
    echo "run $run: $units units $many ms, one unit $one ms"
done
many=$(median < "$work/many.ms")
one=$(median < "$work/one.ms")
echo "median: $units units $many ms, one unit $one ms (realistic timing, away 2 s after the upgrade, $runs runs each)"
echo "ratio $(awk -v m="$many" -v o="$one" 'BEGIN { printf "%.3f", m / o }')"
