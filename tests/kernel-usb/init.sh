#!/bin/sh
# /init of the guest's initramfs (busybox). Builds a root in memory from the host's shares and hands over
# to the cases: the host's /usr with Debian's udev laid over it, the host's /etc with the guest's own
# users, groups and udev directory, and the source, build and result trees at the host's own paths, so
# that every path the build wrote means the same thing here.
#   kernel command line: kusb.src=DIR kusb.build=DIR kusb.out=DIR kusb.kmod=DIR (the kernel's modules);
#   then runs tests/kernel-usb/cases.sh of kusb.src with bash, as root.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

fail() {
    echo "kernel-usb init: $*"
    dmesg | tail -n 15
    echo o > /proc/sysrq-trigger
    sleep 60
}

for word in $(cat /proc/cmdline); do
    case "$word" in
        kusb.src=*) src="${word#*=}" ;;
        kusb.build=*) build="${word#*=}" ;;
        kusb.out=*) out="${word#*=}" ;;
        kusb.kmod=*) kmod="${word#*=}" ;;
    esac
done
[ -n "$src" ] && [ -n "$build" ] && [ -n "$out" ] && [ -n "$kmod" ] || fail "kusb.src, kusb.build, kusb.out or kusb.kmod missing"

# The modules that the shares need, in dependency order (listed by the host when it made this image).
while read -r module; do
    insmod "/modules/$module" || fail "cannot load $module"
done < /modules/order

share() { # TAG DIR [ro]
    mkdir -p "$2"
    mount -t 9p -o "trans=virtio,version=9p2000.L,msize=512000${3:+,ro,cache=loose}" "$1" "$2" ||
        fail "cannot mount the share $1 on $2"
}

root=/newroot
mkdir -p "$root"
mount -t tmpfs -o mode=0755 root "$root"
host="$root/.host"
share hostusr "$host/usr" ro
share hostetc "$host/etc" ro
share udev "$host/udev" ro

# /usr: the host's, with the udev package on top (its binaries and rules, which the host need not have).
mkdir -p "$root/usr"
mount -t overlay -o "ro,lowerdir=$host/udev:$host/usr" overlay "$root/usr" || fail "cannot lay udev over /usr"
for link in bin lib lib64 sbin; do
    [ -e "$host/usr/$link" ] && ln -s "usr/$link" "$root/$link"
done

# /etc: a link to each of the host's entries, but for what the guest must own or write.
mkdir -p "$root/etc"
for entry in "$host/etc"/* "$host/etc"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name="${entry##*/}"
    case "$name" in
        passwd|group|shadow|gshadow|udev|mtab|hostname) ;;
        *) ln -s "/.host/etc/$name" "$root/etc/$name" ;;
    esac
done
echo kernel-usb > "$root/etc/hostname"
ln -s /proc/self/mounts "$root/etc/mtab"
mkdir -m 0755 "$root/etc/udev"

mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/run" "$root/tmp" "$root/home" "$root/root" "$root/var/tmp"
mkdir -p "$root/var/cache/fontconfig"
mount -t 9p -o trans=virtio,version=9p2000.L,ro fontcache "$root/var/cache/fontconfig" 2>/dev/null || true
chmod 1777 "$root/tmp" "$root/var/tmp"
mount -t tmpfs -o mode=0755 run "$root/run"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"

# The trees of the project at the host's paths: sources and build read-only, results writable.
share src "$root$src" ro
[ -d "$root$build" ] || share build "$root$build" ro
share out "$root$out"
share kmod "$root$kmod" ro

# What a system's early boot adds to /dev (bash's process substitution needs /dev/fd).
ln -s /proc/self/fd /dev/fd
ln -s fd/0 /dev/stdin
ln -s fd/1 /dev/stdout
ln -s fd/2 /dev/stderr
mkdir -p /dev/shm /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm
mount -t devpts devpts /dev/pts
mount --move /dev "$root/dev"
mount --move /proc "$root/proc"
mount --move /sys "$root/sys"
exec switch_root "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    /usr/bin/bash "$src/tests/kernel-usb/cases.sh" "$src" "$build" "$out"
