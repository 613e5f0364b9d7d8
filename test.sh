#!/usr/bin/env bash
# Builds everything in build/ and runs every test. Extra arguments go to ctest (e.g. -L unit, -R tst_device).
set -euo pipefail
source "$(dirname "$0")/tools/setup.sh"
upgrade_install_packages
upgrade_build "$UPGRADE_ROOT/build"

status=0
# Variant builds: the decoders under AddressSanitizer+UBSan, the workflow in the service build.
# Each builds only the tests that carry its label.
if [ $# -eq 0 ]; then
    for variant in sanitize:-DSANITIZE=ON service:-DSERVICE_BUILD=ON; do
        name="${variant%%:*}"
        option="${variant#*:}"
        dir="$UPGRADE_ROOT/build/variant-$name"
        [ -f "$dir/build.ninja" ] || cmake -S "$UPGRADE_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option"
        cmake --build "$dir" -j "$(nproc)" --target "${name}_tests"
        echo "== $name build: tests labelled '$name'"
        ctest --test-dir "$dir" -L "^$name\$" --output-on-failure --no-tests=ignore || status=1
    done
fi

# The Debian source package, and the binary package built from it as an ordinary user with its tests
# run (a throwaway user when this runs as root); the package checks below look at what it made.
if [ $# -eq 0 ]; then
    echo "== Debian source package, built and tested as an ordinary user"
    nice "$UPGRADE_ROOT/tools/build-source-package.sh" "$UPGRADE_ROOT/build/debian-package" || status=1
fi

echo "== standard build: all tests"
ctest --test-dir "$UPGRADE_ROOT/build" --output-on-failure -j 2 "$@" || status=1
exit $status
