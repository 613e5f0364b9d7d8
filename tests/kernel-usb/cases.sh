#!/usr/bin/env bash
# The kernel cases, in the guest that run.sh boots (started by init.sh as root): units on USB gadgets of
# dummy_hcd, udev with the project's rule, and the program run as the desk user "desk" of group plugdev
# on a virtual X display. Each case prints "kernel-usb: PASS|FAIL NAME (SECONDS s)[: why]" on the console;
# the last line is "kernel-usb: N passed, N failed". Writes OUT/results, OUT/failed-logs and OUT/done (the
# exit status), then powers the guest off.
#   cases.sh SRC BUILD OUT   OUT/config: mode=cases|figures, cases=NAME..., runs=N, idle_seconds=N,
#                            kernel_root=DIR (the kernel's modules), keep=0|1
set -uo pipefail
src="$1" build="$2" out="$3"
mode=cases cases="" runs=3 idle_seconds=60 kernel_root="" keep=0
# shellcheck disable=SC1091 # written by run.sh
source "$out/config"
program="$build/veltaro-upgrade"
gadget_unit="$build/tests/kernel-usb/gadget_unit"
firmware="$build/software/resources/firmware.bin"
simulator="$src/simulator/dfu-util_simulator.sh"
serial=3574364C3034
all_cases=(road access vanishes never_returns bench)
work=/tmp/kernel-usb
mkdir -p "$work"

say() { echo "kernel-usb: $*"; }
# What the cases are doing, for a guest that hangs: the host shows the end of it.
step() { echo "$(awk '{ print $1 }' /proc/uptime) ${case_dir##*/}: $*" >> "$out/steps.log"; }
now() { echo "$EPOCHREALTIME"; }
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

power_off() {
    sync
    echo o > /proc/sysrq-trigger
    sleep 30
}

# --- the guest's system: users, udev, the USB device controllers, the display -------------------------

desk=desk
desk_uid=""
make_users() {
    local uid=2000
    while awk -F: -v u="$uid" '$3 == u { found = 1 } END { exit !found }' /.host/etc/passwd; do
        uid=$((uid + 1))
    done
    desk_uid=$uid
    cp /.host/etc/passwd /etc/passwd
    echo "$desk:x:$uid:$uid:Desk user:/home/$desk:/bin/bash" >> /etc/passwd
    # Group plugdev as the host has it (Debian: 46), with the desk user in it.
    awk -F: -v OFS=: -v u="$desk" '$1 == "plugdev" { $4 = ($4 == "" ? u : $4 "," u); seen = 1 } { print }
        END { if (!seen) print "plugdev:x:46:" u }' /.host/etc/group > /etc/group
    echo "$desk:x:$uid:" >> /etc/group
    mkdir -p "/home/$desk"
    chown "$uid:$uid" "/home/$desk"
}

start_udev() {
    # The project's rule, where an administrator's own rules go at run time.
    mkdir -p /run/udev/rules.d
    /lib/systemd/systemd-udevd --daemon --resolve-names=early 2>"$work/udevd.log" ||
        { cat "$work/udevd.log"; return 1; }
}

rule_in_place() { # yes|no
    rm -f /run/udev/rules.d/70-veltaro-upgrade.rules /etc/udev/rules.d/70-veltaro-upgrade.rules
    [ "$1" = yes ] && cp "$src/packaging/70-veltaro-upgrade.rules" /run/udev/rules.d/
    udevadm control --reload
}

load_gadget_modules() {
    # Three emulated controllers: one for each unit of a case, and two for the bench.
    modprobe -d "$kernel_root" dummy_hcd num=3 &&
        modprobe -d "$kernel_root" libcomposite &&
        modprobe -d "$kernel_root" usb_f_fs &&
        mount -t configfs none /sys/kernel/config
}

start_display() {
    own_dirs "$work/display"
    mkdir -m 1777 /tmp/.X11-unix
    "${as_desk[@]}" /usr/bin/Xvfb :1 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    local _
    for _ in $(seq 150); do
        [ -S /tmp/.X11-unix/X1 ] && return 0
        sleep 0.1
    done
    cat "$work/xvfb.log"
    return 1
}

# --- the desk user and the program ----------------------------------------------------------------------

# own_dirs DIR: DIR becomes case_dir, with the desk user's temporary and runtime directories in it.
own_dirs() {
    case_dir="$1"
    rm -rf "$case_dir"
    mkdir -p "$case_dir/tmp" "$case_dir/run"
    chown -R "$desk_uid:$desk_uid" "$case_dir"
    chmod 0700 "$case_dir/tmp" "$case_dir/run"
    as_desk=(setpriv --reuid="$desk" --regid="$desk" --init-groups env -i HOME="/home/$desk" USER="$desk"
        LOGNAME="$desk" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 DISPLAY=:1 TMPDIR="$case_dir/tmp"
        XDG_RUNTIME_DIR="$case_dir/run" XDG_STATE_HOME="$case_dir/state")
}

# as_desk COMMAND...: as the desk user, with its groups (plugdev) and a desk session's environment.
# "${as_desk[@]}" COMMAND... & is the same in the background, where $! is then COMMAND's own process.
as_desk() {
    "${as_desk[@]}" "$@"
}

# Each line with the time it came.
stamp() {
    local line
    while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done
}

program_pid=""
program_env=() # NAME=VALUE... for the program's environment besides the desk session's
start_program() { # ARG...: the program, its log (standard error) in case_dir/program.log
    step "starting the program $*"
    "${as_desk[@]}" "${program_env[@]}" "$program" "$@" > >(stamp > "$case_dir/program.log") 2>&1 &
    program_pid=$!
}

stop_program() {
    [ -n "$program_pid" ] || return 0
    step "stopping the program"
    kill -TERM "$program_pid" 2>/dev/null
    # The units go meanwhile, as a desk user unplugs them while the window closes.
    unplug_all
    local _
    for _ in $(seq 200); do
        kill -0 "$program_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$program_pid" 2>/dev/null
    wait "$program_pid" 2>/dev/null
    program_pid=""
}

# wait_log FILE TEXT SECONDS: until FILE holds TEXT (a fixed string).
wait_log() {
    step "waiting for \"$2\" in ${1##*/}"
    local deadline=$(( $(date +%s) + $3 ))
    until grep -qF -- "$2" "$1" 2>/dev/null; do
        [ "$(date +%s)" -lt "$deadline" ] || { why="no \"$2\" in ${1##*/} within $3 s"; return 1; }
        sleep 0.2
    done
}

# The time (epoch seconds) of the first line of the program's log holding TEXT.
log_time() {
    grep -F -- "$1" "$case_dir/program.log" | head -n 1 | cut -d' ' -f1
}

# The key a desk user presses on the program's window: its focused button takes it.
press() { # KEY
    local window
    step "pressing $1"
    window=$(as_desk timeout 30 xdotool search --sync --onlyvisible --pid "$program_pid" 2>/dev/null | head -n 1)
    [ -n "$window" ] || { why="no window of the program to press $1 on"; return 1; }
    as_desk timeout 30 xdotool windowfocus --sync "$window" key "$1"
}

# --- units on gadgets -----------------------------------------------------------------------------------

declare -A gadget_pids
# lay_out DIR SCENARIO [KNOB...]: a unit directory as the simulator lays out the scenario.
lay_out() {
    local dir="$1" scenario="$2"
    shift 2
    VELTARO_UNITS_DIR="$dir" "$simulator" --dfu-util-command setup_prepared_config "$scenario" >/dev/null || return 1
    local knob
    for knob in "$@"; do
        echo "$knob" >> "$dir/units/$serial/knobs"
    done
}

# plug NAME UNIT_DIR UDC: the unit on the controller's port, once its gadget is bound.
plug() {
    step "plugging $1 into $3"
    "$gadget_unit" --udc "$3" "$2" 2> >(stamp > "$case_dir/gadget-$1.log") &
    gadget_pids[$1]=$!
    wait_log "$case_dir/gadget-$1.log" "plugged in" 20
}

unplug_all() {
    local name
    [ ${#gadget_pids[@]} -gt 0 ] && step "unplugging ${!gadget_pids[*]}"
    for name in "${!gadget_pids[@]}"; do
        kill -TERM "${gadget_pids[$name]}" 2>/dev/null
    done
    for name in "${!gadget_pids[@]}"; do
        wait "${gadget_pids[$name]}" 2>/dev/null
        unset "gadget_pids[$name]"
    done
}

# The sysfs names ("1-1") of the connected units with this serial.
devices_of() { # SERIAL
    local d found=()
    for d in /sys/bus/usb/devices/*; do
        if [ -f "$d/serial" ] && [ "$(cat "$d/idProduct" 2>/dev/null)" = df11 ] && [ "$(cat "$d/serial")" = "$1" ]; then
            found+=("${d##*/}")
        fi
    done
    echo "${found[*]}"
}

# The device node of a device, as usbfs names it.
node_of() { # SYSFS_NAME
    printf '/dev/bus/usb/%03d/%03d' "$(cat "/sys/bus/usb/devices/$1/busnum")" "$(cat "/sys/bus/usb/devices/$1/devnum")"
}

wait_device() { # SERIAL SECONDS [COUNT]: until COUNT (1) units with this serial are on the bus
    local deadline=$(( $(date +%s) + $2 )) want="${3:-1}" found
    for (( ; ; )); do
        read -r -a found <<< "$(devices_of "$1")"
        [ "${#found[@]}" -ge "$want" ] && return 0
        [ "$(date +%s)" -lt "$deadline" ] || { why="not $want unit(s) with serial $1 on the bus within $2 s"; return 1; }
        sleep 0.1
    done
}

# The unit's flash begins with the carried image, byte for byte.
holds_image() { # UNIT_DIR
    cmp -s -n "$(stat -c %s "$firmware")" "$firmware" "$1/units/$serial/flash.bin" ||
        { why="the unit's flash does not hold the carried image"; return 1; }
}

# Nothing the program says may claim what did not happen.
never_said() { # TEXT...
    local text
    for text in "$@"; do
        if grep -qF -- "$text" "$case_dir/program.log"; then
            why="the program said \"$text\""
            return 1
        fi
    done
}

# --- the cases ------------------------------------------------------------------------------------------
# Each is a function that returns non-zero with `why` set on failure, in case_dir with the unit at hand.

# An outdated unit, detected through sysfs and inotify on /dev/bus/usb, offered, written; it leaves and
# comes back with a new device number, is read back and verified; its flash holds the carried image.
case_road() {
    lay_out "$case_dir" outdated reappear_ms=700 || return 1
    rule_in_place yes
    start_program
    wait_log "$case_dir/program.log" "SM_B: entered B1" 60 || return 1
    plug unit "$case_dir/units/$serial" dummy_udc.0 || return 1
    wait_device "$serial" 20 || return 1
    local before
    before=$(cat "/sys/bus/usb/devices/$(devices_of "$serial")/devnum")
    wait_log "$case_dir/program.log" "SM_B: entered B2" 60 || return 1
    press space || return 1
    wait_log "$case_dir/program.log" "The upgrade is written; waiting for the unit to restart" 120 || return 1
    wait_log "$case_dir/gadget-unit.log" "is back" 30 || return 1
    wait_device "$serial" 20 || return 1
    local after
    after=$(cat "/sys/bus/usb/devices/$(devices_of "$serial")/devnum")
    [ "$after" != "$before" ] || { why="the unit came back with its old device number $before"; return 1; }
    wait_log "$case_dir/program.log" "The unit is back after its upgrade" 60 || return 1
    wait_log "$case_dir/program.log" "Uploaded FW matches" 120 || return 1
    holds_image "$case_dir" || return 1
    never_said '"status_accessDenied"' || return 1
    echo "device number $before, then $after" > "$case_dir/note"
}

# Without the rule the unit is named as access denied; the rule installed by the program's own
# --install-udev-rule (as root) reaches the same window, which then offers the unit without a re-plug.
case_access() {
    lay_out "$case_dir" outdated || return 1
    rule_in_place no
    plug unit "$case_dir/units/$serial" dummy_udc.0 || return 1
    start_program
    wait_log "$case_dir/program.log" "SM_A: a unit cannot be used: \"status_accessDenied\"" 60 || return 1
    never_said "SM_B: entered B2" || return 1
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$program" --install-udev-rule \
        >"$case_dir/install.log" 2>&1 || { why="--install-udev-rule failed: $(head -n 3 "$case_dir/install.log")"; return 1; }
    grep -qF "Reloaded the udev rules" "$case_dir/install.log" ||
        { why="--install-udev-rule did not reload: $(cat "$case_dir/install.log")"; return 1; }
    wait_log "$case_dir/program.log" "SM_A: nothing stands in the way of a unit any more" 60 || return 1
    wait_log "$case_dir/program.log" "SM_B: entered B2" 60 || return 1
    local node
    node=$(node_of "$(devices_of "$serial")")
    [ "$(stat -c %G:%a "$node")" = plugdev:660 ] || { why="$node is $(stat -c %U:%G:%a "$node")"; return 1; }
    rm -f /etc/udev/rules.d/70-veltaro-upgrade.rules
}

# An outdated unit with these knobs, plugged in, offered by the window, and the upgrade started.
upgrade_started() { # KNOB...
    lay_out "$case_dir" outdated "$@" || return 1
    rule_in_place yes
    plug unit "$case_dir/units/$serial" dummy_udc.0 || return 1
    start_program
    wait_log "$case_dir/program.log" "SM_B: entered B2" 60 || return 1
    press space
}

# A unit that drops off the bus in the middle of the download (its gadget unbound) and never returns:
# the failure is named, nothing claims a written or verified unit.
case_vanishes() {
    upgrade_started vanishes_during_download=1 || return 1
    wait_log "$case_dir/gadget-unit.log" "is gone for good" 60 || return 1
    wait_log "$case_dir/program.log" "Upgrade failed:" 120 || return 1
    wait_log "$case_dir/program.log" "The unit of the failed upgrade is gone" 60 || return 1
    never_said "The upgrade is written" "Uploaded FW matches" "SM_B: entered B6" '"status_accessDenied"' || return 1
}

# A unit written in whole that never comes back: the program waits for it, then says that it has not
# come back; nothing claims it verified.
case_never_returns() {
    upgrade_started never_returns=1 || return 1
    wait_log "$case_dir/program.log" "The upgrade is written; waiting for the unit to restart" 120 || return 1
    wait_log "$case_dir/gadget-unit.log" "is gone for good" 30 || return 1
    wait_log "$case_dir/program.log" "The unit has not come back within 60 s after its upgrade" 90 || return 1
    holds_image "$case_dir" || return 1
    never_said "Uploaded FW matches" "Upgrade failed:" '"status_accessDenied"' || return 1
}

# The bench: two units with one serial on two ports, told apart by port path, both upgraded and verified.
case_bench() {
    lay_out "$case_dir/a" outdated reappear_ms=700 || return 1
    lay_out "$case_dir/b" outdated reappear_ms=700 || return 1
    rule_in_place yes
    plug a "$case_dir/a/units/$serial" dummy_udc.1 || return 1
    plug b "$case_dir/b/units/$serial" dummy_udc.2 || return 1
    start_program --station
    wait_device "$serial" 20 2 || return 1
    local paths d
    read -r -a paths <<< "$(devices_of "$serial")"
    for d in "${paths[@]}"; do
        wait_log "$case_dir/program.log" "Bench: \"$d\" \"$serial\" revision" 90 || return 1
    done
    press space || return 1
    for d in "${paths[@]}"; do
        wait_log "$case_dir/program.log" "Bench: \"$d\" \"$serial\" verified" 180 || return 1
    done
    holds_image "$case_dir/a" && holds_image "$case_dir/b" || return 1
    never_said '"status_accessDenied"' || return 1
    echo "ports ${paths[*]}" > "$case_dir/note"
}

# --- the figures (run.sh --figures [RUNS]) ---------------------------------------------------------------
#
#   ratio  a whole upgrade of one unit on a gadget, two ways, RUNS times each, alternating, as
#          tools/bench_upgrade.sh does above the kernel: a dfu-util script by hand (download with leave,
#          list every 100 ms until the unit is back, read back, cmp), timed from the download to cmp's
#          answer; and the program, from the press on its install button ("Install clicked") to "Uploaded
#          FW matches".
#          The unit has the part's own erase and program times (VELTARO_UNIT_TIMING=realistic) and stays
#          away 2000 ms after it leaves DFU mode.
#   idle   the program's CPU time and its threads' context switches over idle_seconds (60) with no unit
#          on the bus, from /proc, once its start-up is over.

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) * 1000 }'; }

figure_script_run() { # RUN
    own_dirs "$work/figures-script-$1"
    lay_out "$case_dir" outdated reappear_ms=2000 || return 1
    rule_in_place yes
    mkdir "$case_dir/tool"
    cp "$build/software/resources/dfu-util" "$build/software/resources/libusb-1.0.so.0" "$case_dir/tool/"
    chmod +x "$case_dir/tool/dfu-util"
    chown -R "$desk_uid:$desk_uid" "$case_dir/tool"
    VELTARO_UNIT_TIMING=realistic plug unit "$case_dir/units/$serial" dummy_udc.0 || return 1
    wait_device "$serial" 20 || return 1
    udevadm settle # the rule applied, as a desk user finds the unit when they start
    local started ended
    started=$(now)
    (cd "$case_dir/tool" && as_desk env PATH="$case_dir/tool:/usr/bin:/bin" "$src/tools/upgrade_by_hand.sh" "$firmware") \
        >"$case_dir/script.log" 2>&1 || { why="the script failed: $(tail -n 1 "$case_dir/script.log")"; return 1; }
    ended=$(now)
    unplug_all
    figure_ms=$(ms_between "$started" "$ended")
}

figure_program_run() { # RUN
    own_dirs "$work/figures-program-$1"
    lay_out "$case_dir" outdated reappear_ms=2000 || return 1
    rule_in_place yes
    start_program
    wait_log "$case_dir/program.log" "SM_B: entered B1" 60 || return 1
    VELTARO_UNIT_TIMING=realistic plug unit "$case_dir/units/$serial" dummy_udc.0 || return 1
    wait_log "$case_dir/program.log" "SM_B: entered B2" 60 || return 1
    local clicked matched
    press space || return 1
    wait_log "$case_dir/program.log" "Uploaded FW matches" 180 || return 1
    clicked=$(log_time "Install clicked")
    matched=$(log_time "Uploaded FW matches")
    stop_program
    unplug_all
    figure_ms=$(ms_between "$clicked" "$matched")
}

# CPU ticks (user + system) of the process itself, and of its children that ended (its tool runs).
own_ticks() {
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}
children_ticks() {
    awk '{ print $16 + $17 }' "/proc/$1/stat"
}
# Context switches of all its threads: each timed wake-up is one.
switches() {
    cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

figure_idle() {
    own_dirs "$work/figures-idle"
    rule_in_place yes
    # As tools/measure.sh does above the kernel: no display server's share in the figure.
    program_env=(QT_QPA_PLATFORM=offscreen)
    start_program
    program_env=()
    wait_log "$case_dir/program.log" "SM_A: /sig_NoDevConn" 60 || return 1
    sleep 5 # the rest of the start-up: the first look at the bus done
    local pid=$program_pid seconds="$idle_seconds" hz own0 own1 children0 children1 switches0 switches1
    hz=$(getconf CLK_TCK)
    own0=$(own_ticks "$pid") children0=$(children_ticks "$pid") switches0=$(switches "$pid")
    sleep "$seconds"
    own1=$(own_ticks "$pid") children1=$(children_ticks "$pid") switches1=$(switches "$pid")
    stop_program
    figure_idle=$(awk -v o=$((own1 - own0)) -v c=$((children1 - children0)) -v hz="$hz" -v s="$seconds" \
        -v n=$((switches1 - switches0)) 'BEGIN {
        printf "idle, no unit, %d s: CPU %.2f s (%.2f %% of one CPU), its tool runs %.2f s, %.1f context switches/s over its threads",
            s, o / hz, 100 * o / hz / s, c / hz, n / s }')
}

figures() {
    local run script_ms program_ms status=0
    : > "$work/script.ms"
    : > "$work/program.ms"
    for run in $(seq "$runs"); do
        why=""
        figure_script_run "$run" || { say "script run $run failed: $why"; keep_logs; status=1; break; }
        [ "$keep" = 1 ] && keep_logs
        echo "$figure_ms" >> "$work/script.ms"
        local s=$figure_ms
        figure_program_run "$run" || { say "program run $run failed: $why"; keep_logs; status=1; break; }
        [ "$keep" = 1 ] && keep_logs
        echo "$figure_ms" >> "$work/program.ms"
        say "run $run: script $s ms, program $figure_ms ms"
    done
    stop_program
    unplug_all
    if [ $status -eq 0 ]; then
        script_ms=$(median < "$work/script.ms")
        program_ms=$(median < "$work/program.ms")
        say "median: script $script_ms ms, program $program_ms ms (reappear_ms=2000, realistic timing, $runs runs each)"
        say "ratio $(awk -v p="$program_ms" -v s="$script_ms" 'BEGIN { printf "%.3f", p / s }')"
    fi
    why=""
    if figure_idle; then say "$figure_idle"; else say "idle figure failed: $why"; status=1; fi
    [ "$keep" = 1 ] && keep_logs
    stop_program
    return $status
}

# The logs of case_dir, into the run's directory.
keep_logs() {
    mkdir -p "$out/logs/${case_dir##*/}"
    cp "$case_dir"/*.log "$out/logs/${case_dir##*/}/" 2>/dev/null
}

run_case() { # NAME
    local name="$1" started status
    own_dirs "$work/$name"
    why=""
    started=$(now)
    "case_$name"
    status=$?
    stop_program
    unplug_all
    local took
    took=$(seconds_since "$started")
    [ "$keep" = 1 ] && keep_logs
    local note=""
    [ -f "$case_dir/note" ] && note=" [$(cat "$case_dir/note")]"
    if [ $status -eq 0 ]; then
        say "PASS $name ($took s)$note"
        echo "PASS $name $took" >> "$out/results"
    else
        say "FAIL $name ($took s): ${why:-exit $status}"
        echo "FAIL $name $took ${why:-exit $status}" >> "$out/results"
        {
            echo "=== $name: ${why:-exit $status}"
            for f in "$case_dir"/*.log; do
                echo "--- ${f##*/} (last 60 lines)"
                tail -n 60 "$f"
            done
        } >> "$out/failed-logs"
    fi
    return $status
}

setup() {
    make_users && start_udev && load_gadget_modules && udevadm trigger --action=add && udevadm settle &&
        start_display
}

booted=$(awk '{ print $1 }' /proc/uptime)
# The program and its libraries come over 9p: read them once while the guest is set up.
{ ldd "$program" | awk '$3 ~ /^\// { print $3 }'; echo "$program"; } | xargs cat >/dev/null 2>&1 &
if ! setup; then
    say "the guest could not be set up"
    echo 1 > "$out/done"
    power_off
fi
say "guest ready after $booted s of boot, set up in $(awk -v b="$booted" '{ printf "%.1f", $1 - b }' /proc/uptime) s"

if [ "$mode" = figures ]; then
    figures
    echo $? > "$out/done"
    power_off
fi

[ -n "$cases" ] || cases="${all_cases[*]}"
passed=0 failed=0
for name in $cases; do
    if ! declare -F "case_$name" >/dev/null; then
        say "FAIL $name: no such case (there are: ${all_cases[*]})"
        failed=$((failed + 1))
        continue
    fi
    if run_case "$name"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
say "$passed passed, $failed failed"
[ $failed -eq 0 ] && echo 0 > "$out/done" || echo 1 > "$out/done"
power_off
