#!/bin/bash
# The whole upgrade of one unit as an engineer does it by hand with dfu-util (the one on PATH): download
# with leave, list every 100 ms until the unit is back, read the image back into ./readback.bin, cmp.
# The hand-written side of tools/bench_upgrade.sh and of the kernel path's figures.
#   tools/upgrade_by_hand.sh IMAGE
set -e
image="$1"
size=$(stat -c %s "$image")
dfu-util -d 0483:df11 -a 0 -s 0x08000000:leave -D "$image"
until dfu-util -d 0483:df11 -l | grep -q "Found DFU: \[0483:df11\]"; do
    sleep 0.1
done
rm -f readback.bin
dfu-util -d 0483:df11 -a 0 -s "0x08000000:$size" -U readback.bin
cmp "$image" readback.bin
