#!/usr/bin/env bash
# The program against USB DFU units on the real kernel path: Debian's kernel in a QEMU guest (TCG, one
# CPU, no network), units on USB gadgets (dummy_hcd, configfs, FunctionFS) played by gadget_unit, udev
# with the project's rule, and the program run as a desk user of group plugdev. Prints one line per case
# and "N passed, N failed"; exits 0 only when every case passed.
#   tests/kernel-usb/run.sh [CASE...]          the cases (default: all of them, see cases.sh)
#   tests/kernel-usb/run.sh --figures [RUNS]   the figures instead: a whole upgrade by the program against
#                                              a dfu-util script, RUNS times each, and the program's idle CPU
# Environment:
#   UPGRADE_BUILD              the build tree (default: build/ of this checkout); build it first
#   VELTARO_KERNEL_USB_CACHE   where the kernel, udev and the initramfs are kept (default
#                              ${XDG_CACHE_HOME:-$HOME/.cache}/veltaro-upgrade-dev/kernel-usb)
#   VELTARO_KERNEL_USB_SKIP=1  when QEMU or the kernel cannot be had: say why and exit 77 (skipped)
#                              instead of failing
#   VELTARO_KERNEL_USB_TIMEOUT seconds the whole guest may take (default 1200)
#   VELTARO_KERNEL_USB_IDLE_SECONDS  how long the idle figure is taken (default 60)
#   VELTARO_KERNEL_USB_KEEP=1  keeps the run's directory (build/tests/kernel-usb/run.*) with every case's
#                              logs in logs/, and says where it is
set -euo pipefail
PATH="$PATH:/usr/sbin:/sbin" # depmod and modprobe, also for a user other than root
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
build="$(cd "${UPGRADE_BUILD:-$src/build}" 2>/dev/null && pwd)" || { echo "no build tree: build first" >&2; exit 1; }
cache="${VELTARO_KERNEL_USB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltaro-upgrade-dev/kernel-usb}"
meta_package=linux-image-6.12-amd64

# Cannot run at all: fails, or is skipped when asked.
unavailable() {
    if [ "${VELTARO_KERNEL_USB_SKIP:-0}" = 1 ]; then
        echo "SKIPPED: the kernel cases cannot run here: $*"
        exit 77
    fi
    echo "the kernel cases cannot run here: $*" >&2
    echo "(install the packages with tools/setup.sh; VELTARO_KERNEL_USB_SKIP=1 skips instead of failing)" >&2
    exit 1
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi
}

for tool in qemu-system-x86_64 cpio depmod modprobe dpkg-deb apt-get apt-cache Xvfb xdotool setpriv; do
    command -v "$tool" >/dev/null || unavailable "$tool is missing"
done
busybox=/bin/busybox
{ [ -x "$busybox" ] && ! ldd "$busybox" >/dev/null 2>&1; } || unavailable "a static busybox is missing (busybox-static)"

for f in veltaro-upgrade tests/kernel-usb/gadget_unit software/resources/firmware.bin; do
    [ -e "$build/$f" ] || { echo "missing $build/$f: build first" >&2; exit 1; }
done
case "$src$build$cache" in
    *[[:space:]]*) unavailable "the guest's kernel command line cannot carry paths with blanks: $src, $build" ;;
esac

# A HOME that does not exist (a package build's) is not made: the cache would land in the root's tree.
if [ -z "${VELTARO_KERNEL_USB_CACHE:-}${XDG_CACHE_HOME:-}" ] && [ ! -d "$HOME" ]; then
    unavailable "no cache for the kernel: HOME ($HOME) is no directory"
fi
mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || unavailable "no writable cache for the kernel at $cache"
# What an interrupted run left half made.
find "$cache" -maxdepth 1 -name '.*.??????' -mmin +60 -exec rm -rf {} +

# The kernel package the meta-package points to now, asking apt to refresh its lists once if it knows none.
resolve_kernel() {
    apt-cache depends "$meta_package" 2>/dev/null |
        awk -v m="$meta_package" '$1 == "Depends:" && $2 ~ /^linux-image-6\.12\./ && $2 != m { print $2; exit }'
}
kernel_package="$(resolve_kernel)"
if [ -z "$kernel_package" ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 || true
    kernel_package="$(resolve_kernel)"
fi
udev_version="$(apt-cache policy udev 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" { print $2 }')"

# fetch_package NAME[=VERSION]: the package unpacked into WORK/tree of a new WORK directory in the cache;
# prints WORK.
fetch_package() {
    local work
    work="$(mktemp -d "$cache/.fetch.XXXXXX")"
    (
        cd "$work"
        apt-get -q download "$1" >download.log 2>&1 || { cat download.log >&2; exit 1; }
        dpkg-deb -x ./*.deb tree
    ) || { rm -rf "$work"; return 1; }
    echo "$work"
}

# in_cache KIND PACKAGE VERSION SHAPE: sets `made` to $cache/KIND/VERSION, made once from PACKAGE by
# `SHAPE WORK VERSION` (which lays out WORK/made from the unpacked WORK/tree) and renamed into place
# whole. Without VERSION (apt has no package lists: offline), the newest one made before.
in_cache() {
    local kind="$1" package="$2" version="$3" shape="$4" work
    if [ -z "$version" ]; then
        made="$(find "$cache/$kind" -mindepth 1 -maxdepth 1 2>/dev/null | sort -V | tail -n 1)"
        [ -n "$made" ] || unavailable "apt knows no $package and none was fetched before"
        echo "apt knows no $package: using the $kind fetched before, ${made##*/}"
        return 0
    fi
    made="$cache/$kind/$version"
    [ -e "$made/.made" ] && return 0
    echo "fetching $package"
    work="$(fetch_package "$package")" || unavailable "cannot download $package"
    "$shape" "$work" "$version"
    touch "$work/made/.made"
    mkdir -p "$cache/$kind"
    rm -rf "$made"
    mv "$work/made" "$made"
    rm -rf "$work"
}

# The kernel image and its modules, indexed for modprobe.
# shellcheck disable=SC2317 # called through in_cache
shape_kernel() { # WORK VERSION
    mkdir -p "$1/made/lib"
    mv "$1/tree/boot/vmlinuz-$2" "$1/made/vmlinuz"
    mv "$1/tree/lib/modules" "$1/made/lib/modules"
    depmod -b "$1/made" "$2"
}

# Debian's udev as a layer over /usr (the guest's /bin and /lib lead into /usr).
# shellcheck disable=SC2317 # called through in_cache
shape_udev() { # WORK VERSION
    local part
    mkdir -p "$1/made/layer"
    for part in usr/. lib bin sbin; do
        if [ -e "$1/tree/$part" ]; then cp -a "$1/tree/$part" "$1/made/layer/"; fi
    done
}

in_cache kernel "$kernel_package" "${kernel_package#linux-image-}" shape_kernel
kernel_dir="$made"
kernel_version="${kernel_dir##*/}"
in_cache udev udev "$udev_version" shape_udev
udev_dir="$made"

# The initramfs: busybox, the modules the 9p shares and the overlay need, and init.sh; made again when
# any of them changes.
modules_root="$kernel_dir"
key="$( { sha256sum "$here/init.sh" "$busybox"; echo "$kernel_version"; } | sha256sum | cut -c1-16)"
initramfs="$cache/initramfs-$key.cpio.gz"
if [ ! -f "$initramfs" ]; then
    echo "making the initramfs"
    work="$(mktemp -d "$cache/.initramfs.XXXXXX")"
    mkdir -p "$work/root/bin" "$work/root/modules" "$work/root/proc" "$work/root/sys" "$work/root/dev"
    cp "$busybox" "$work/root/bin/busybox"
    for applet in $("$busybox" --list); do
        [ -e "$work/root/bin/$applet" ] || ln -s busybox "$work/root/bin/$applet"
    done
    cp "$here/init.sh" "$work/root/init"
    chmod 0755 "$work/root/init"
    for name in 9p 9pnet_virtio overlay; do
        modprobe -d "$modules_root" -S "$kernel_version" --show-depends "$name"
    done | awk '$1 == "insmod" { print $2 }' | while read -r module; do
        name="$(basename "$module" .xz)"
        [ -e "$work/root/modules/$name" ] && continue
        case "$module" in
            *.xz) "$busybox" xzcat "$module" > "$work/root/modules/$name" ;;
            *) cp "$module" "$work/root/modules/$name" ;;
        esac
        echo "$name" >> "$work/root/modules/order"
    done
    (cd "$work/root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$work/initramfs"
    mv "$work/initramfs" "$initramfs"
    rm -rf "$work"
    # Images of earlier versions of init.sh (a guest reads its image once, at its start).
    find "$cache" -maxdepth 1 -name 'initramfs-*.cpio.gz' ! -name "${initramfs##*/}" -mmin +60 -delete
fi

# What the guest runs: every case, or those named, or the figures.
mkdir -p "$build/tests/kernel-usb"
out="$(mktemp -d "$build/tests/kernel-usb/run.XXXXXX")"
[ "${VELTARO_KERNEL_USB_KEEP:-0}" = 1 ] || trap 'rm -rf "$out"' EXIT
cases=()
mode=cases
if [ "${1:-}" = --figures ]; then
    mode=figures
    echo "runs=${2:-3}" > "$out/config"
    echo "idle_seconds=${VELTARO_KERNEL_USB_IDLE_SECONDS:-60}" >> "$out/config"
else
    cases=("$@")
fi
{
    echo "mode=$mode"
    printf 'cases=%q\n' "${cases[*]}"
    printf 'kernel_root=%q\n' "$kernel_dir"
    echo "keep=${VELTARO_KERNEL_USB_KEEP:-0}"
} >> "$out/config"

share() { # TAG DIR [ro]
    printf -- '-virtfs\0local,path=%s,mount_tag=%s,security_model=none,multidevs=remap%s\0' "$2" "$1" "${3:+,readonly=on}"
}
mapfile -d '' shares < <(
    share hostusr /usr ro
    share hostetc /etc ro
    # Font caches: without them every first start of the program in the guest scans the fonts.
    [ -d /var/cache/fontconfig ] && share fontcache /var/cache/fontconfig ro
    share udev "$udev_dir/layer" ro
    share src "$src" ro
    case "$build/" in "$src"/*) ;; *) share build "$build" ro ;; esac
    share out "$out"
    share kmod "$kernel_dir" ro
)

echo "kernel $kernel_version, udev ${udev_dir##*/}, guest starting"
started=$(date +%s)
set +e
timeout --kill-after=10 "${VELTARO_KERNEL_USB_TIMEOUT:-1200}" \
    qemu-system-x86_64 -accel tcg -smp 1 -m 1024 -nic none -display none -vga none -monitor none \
    -serial stdio -no-reboot \
    -kernel "$kernel_dir/vmlinuz" -initrd "$initramfs" \
    -append "console=ttyS0 loglevel=3 panic=-1 kusb.src=$src kusb.build=$build kusb.out=$out kusb.kmod=$kernel_dir" \
    "${shares[@]}" </dev/null >"$out/console.log" 2>&1 &
qemu=$!
# The guest's own lines as they come: results and figures.
tail -n +1 -f --pid=$qemu "$out/console.log" 2>/dev/null | sed -u -n 's/^kernel-usb: //p'
wait $qemu
status=$?
set -e
echo "guest ran $(( $(date +%s) - started )) s"
if [ ! -f "$out/done" ]; then
    echo "the guest ended before its cases did (qemu exit $status); its console:" >&2
    tail -n 40 "$out/console.log" >&2
    if [ -f "$out/steps.log" ]; then
        echo "its last steps:" >&2
        tail -n 15 "$out/steps.log" >&2
    fi
    exit 1
fi
if [ -s "$out/failed-logs" ]; then
    cat "$out/failed-logs"
fi
[ "${VELTARO_KERNEL_USB_KEEP:-0}" = 1 ] && echo "kept: $out"
exit "$(cat "$out/done")"
