#!/usr/bin/env bash
# Builds the Debian source package from the work tree, then the binary package from that source package,
# the way a distribution's builder does: as an ordinary user, HOME not writable, TMPDIR a private
# directory (mode 0700) whose path has a space, no network but loopback (where root can give it a
# network namespace of its own), and every test run during the build by dh_auto_test.
#
#   tools/build-source-package.sh [OUTDIR]      (default: build/debian-package)
#
# OUTDIR receives the .dsc and its tarball, the .deb files, the .buildinfo and .changes, and build.log.
# As root it builds as the user UPGRADE_BUILD_USER (default veltaro-builder), which it makes when there
# is none and removes again afterwards. Tracked and new files are taken, as they are in the work tree.
# DEB_BUILD_OPTIONS is passed on (nocheck: without the tests).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/debian-package}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
source_name=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Source)

user=$(id -un)
made_user=
work=
cleanup() {
    [[ -n $work ]] && rm -rf "$work"
    [[ -n $made_user ]] && userdel "$made_user" 2>/dev/null
    return 0
}
trap cleanup EXIT

run_as_builder=()
if [[ $(id -u) -eq 0 ]]; then
    user=${UPGRADE_BUILD_USER:-veltaro-builder}
    if ! id -u "$user" >/dev/null 2>&1; then
        useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
        made_user=$user
    fi
    run_as_builder=(setpriv "--reuid=$(id -u "$user")" "--regid=$(id -g "$user")" --init-groups)
fi
# The builder's own directory, which only it may write; /var/tmp, since the build tree is large.
work=$(mktemp -d /var/tmp/veltaro-source-package.XXXXXX)
chmod 755 "$work"
mkdir -m 700 "$work/tmp dir"
src=$work/source/$source_name-$version
mkdir -p "$src" "$work/build"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [[ -e $f || -L $f ]] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$src"
[[ -n ${run_as_builder[*]} ]] && chown -R "$user:" "$work"

# A builder's environment: nothing of the caller's but PATH.
build_env=(env -i "PATH=/usr/local/bin:/usr/bin:/bin" "USER=$user" "LOGNAME=$user" HOME=/nonexistent
    "TMPDIR=$work/tmp dir" "DEB_BUILD_OPTIONS=parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}")
isolated=()
if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
    isolated=(unshare --net sh -ec 'ip link set lo up; exec "$@"' sh)
else
    echo "note: building with the machine's network (no network namespace without root)"
fi

log=$out/build.log
start=$SECONDS
echo "== source package $source_name $version as $user in $work"
if ! (cd "$src" && "${run_as_builder[@]}" "${build_env[@]}" dpkg-buildpackage -us -uc -S -d) >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAIL: the source package could not be built; the whole log is $log"
    exit 1
fi
echo "== binary package from ${source_name}_$version.dsc, tests included (log: $log)"
unpacked=$work/build/$source_name-$version
if ! (cd "$work/source" && "${run_as_builder[@]}" "${build_env[@]}" dpkg-source -x "${source_name}_$version.dsc" "$unpacked" &&
    cd "$unpacked" && "${isolated[@]}" "${run_as_builder[@]}" "${build_env[@]}" dpkg-buildpackage -us -uc -b) >>"$log" 2>&1; then
    # The tests' own output when one failed, else the end of the build.
    grep -A 60 -m 1 'The following tests FAILED' "$log" || tail -n 60 "$log"
    echo "FAIL: the binary package could not be built; the whole log is $log"
    exit 1
fi
# What ctest said in the end: the count, and the tests that skipped.
sed -n '/tests passed, /p; /The following tests did not run:/,/^$/p' "$log"
rm -f "$out"/*.dsc "$out"/*.tar.* "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
cp "$work/source/${source_name}_$version".* "$work/build/"*.deb "$work/build/"*.buildinfo "$work/build/"*.changes "$out/"
echo "source and binary packages in $out ($((SECONDS - start)) s)"
