#!/usr/bin/env bash
# Pictures of the real window in simulator mode, under a virtual X display (Xvfb).
#   tools/screenshot.sh SCENARIO OUT.png [SECONDS]
#       SCENARIO is one of the simulator's prepared configurations (simulator/README.md); SECONDS is how
#       long the program runs before the picture is taken (default 4: the outdated unit is then offered
#       its upgrade).
#   tools/screenshot.sh --bench OUT.png
#       the bench (--station) with the four units of the simulator's "bench" scenario in four phases: one
#       checked and up to date, one restarting after its upgrade, one being written, one of another product
#   tools/screenshot.sh --gallery [DIR [STATE...]]
#       one picture of every state the window shows, or of the STATEs named (DIR/NAME.png and a
#       half-size DIR/NAME-small.png; DIR defaults to docs/gallery). Each state runs the program with
#       -l, so that it echoes its log, and the picture is taken once the log line of that state has
#       been written. UPGRADE_GALLERY_ONLY="NAME ..." names the states too.
#   --language CODE before the first or the last form shows the window in that language (the
#   program's --language).
set -euo pipefail
usage() {
    echo "usage: $0 [--language CODE] SCENARIO OUT.png [SECONDS]" >&2
    echo "       $0 --bench OUT.png" >&2
    echo "       $0 [--language CODE] --gallery [DIR [STATE...]]" >&2
    exit 2
}
language_args=()
if [ "${1:-}" = --language ]; then
    [ $# -ge 2 ] || usage
    language_args=(--language "$2")
    shift 2
fi
[ $# -ge 1 ] || usage
root="$(cd "$(dirname "$0")/.." && pwd)"
program="${UPGRADE_PROGRAM:-$root/build/veltaro-upgrade}"
[ -x "$program" ] || { echo "build the program first (./run.sh or ./test.sh)" >&2; exit 1; }
for tool in xvfb-run xwininfo import xdotool; do
    if ! command -v "$tool" >/dev/null; then
        sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            xvfb xauth x11-utils imagemagick xdotool
        break
    fi
done
export VELTARO_SIM_FIRMWARE="${VELTARO_SIM_FIRMWARE:-$root/build/software/resources/firmware.bin}"
simulator="$root/simulator/dfu-util_simulator.sh"

# Pictures show what a user sees: the program where the package installs it, never the folder it was
# built in (the access-denied status names the program's path). Unless it is there already, it runs in a
# mount namespace of its own in which a copy of it appears in /usr/bin through an overlay; nothing
# outside that namespace changes.
#   use_installed_path STAGE: sets `launch` to the command that starts the program so; STAGE is an empty
#   directory for the overlay's layers.
installed=/usr/bin/veltaro-upgrade
use_installed_path() {
    launch=("$program")
    [ "$program" = "$installed" ] && return 0
    local stage="$1" unshare=(unshare -m)
    [ "$(id -u)" -eq 0 ] || unshare=(unshare -r -m)
    mkdir -p "$stage"
    # shellcheck disable=SC2016 # expanded by the inner shell
    local script='mount -t tmpfs tmpfs "$1"; mkdir "$1/upper" "$1/work"; cp "$2" "$1/upper/veltaro-upgrade"
        mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$1/upper,workdir=$1/work" /usr/bin
        shift 2; exec "$@"'
    if ! "${unshare[@]}" sh -ec "$script" sh "$stage" "$program" test -x "$installed" 2>/dev/null; then
        echo "cannot show the program as $installed here (no mount namespace with overlays for this user):" >&2
        echo "run as root, or install the package and set UPGRADE_PROGRAM=$installed" >&2
        exit 1
    fi
    launch=("${unshare[@]}" sh -ec "$script" sh "$stage" "$program" "$installed")
}

if [ "$1" = --bench ]; then
    [ $# -ge 2 ] || usage
    out="$(realpath -m "$2")"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    mkdir -m 0700 "$work/tmp" "$work/run"
    export TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run" VELTARO_UNITS_DIR="$work/units"
    # 1-1.1 holds the carried firmware already; 1-1.2 stays away long after its upgrade; one worker at a
    # time (--parallel 1), so that 1-1.4 is written while 1-1.2 restarts.
    VELTARO_UNITS_DIR="$work/current" "$simulator" --dfu-util-command setup_prepared_config current >/dev/null
    "$simulator" --dfu-util-command setup_prepared_config bench >/dev/null
    cp "$work/current/units/"*/flash.bin "$work/units/units/1-1.1/flash.bin"
    echo "reappear_ms=60000" >> "$work/units/units/1-1.2/knobs"
    xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
        log="$4/log"
        "$1" -s -l --station --parallel 1 >/dev/null 2>"$log" &
        pid=$!
        wait_log() {
            for _ in $(seq 300); do grep -q -- "$1" "$log" && return 0; sleep 0.1; done
            echo "no log line: $1" >&2; kill $pid; exit 1
        }
        wait_log "Bench: starting the listing"
        wait_log "1-1.1.*3574364C3034.* verified"
        wait_log "1-1.4.*3574364C3037.* revision"
        id=$(xwininfo -root -tree | awk -v t="\"$3\"" "index(\$0, t) {print \$1; exit}")
        [ -n "$id" ] || { echo "window not found" >&2; kill $pid; exit 1; }
        xdotool mousemove --window "$id" 90 24 click 1
        wait_log "1-1.2.*3574364C3035.* written"
        sleep 2.5
        import -window "$id" "$2"
        kill $pid
        wait $pid || true
    ' _ "$program" "$out" "Veltaro Firmware Upgrade Bench" "$work"
    echo "saved $out"
    exit 0
fi

if [ "$1" != --gallery ]; then
    [ $# -ge 2 ] || usage
    scenario="$1"
    out="$(realpath -m "$2")"
    wait_s="${3:-4}"
    units="$(mktemp -d)"
    trap 'rm -rf "$units"' EXIT
    export VELTARO_UNITS_DIR="$units"
    # Temporary and runtime directories of its own, so that a program the user runs does not refuse this one.
    mkdir -m 0700 "$units/tmp" "$units/run"
    export TMPDIR="$units/tmp" XDG_RUNTIME_DIR="$units/run"
    "$simulator" --dfu-util-command setup_prepared_config "$scenario"
    use_installed_path "$units/stage"
    xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
        wait_s="$1" out="$2" language="$3"
        shift 3
        "$@" -s ${language:+--language "$language"} >/dev/null 2>&1 &
        pid=$!
        sleep "$wait_s"
        # Its one visible window, whatever its title says in the language shown.
        id=$(xdotool search --onlyvisible --pid "$pid" | head -n 1)
        [ -n "$id" ] || { echo "window not found" >&2; kill $pid; exit 1; }
        import -window "$id" "$out"
        kill $pid
        wait $pid || true # ends with 128 + SIGTERM
    ' _ "$wait_s" "$out" "${language_args[1]:-}" "${launch[@]}"
    echo "saved $out"
    exit 0
fi

dir="$(realpath -m "${2:-$root/docs/gallery}")"
wanted=("${@:3}")
if [ ${#wanted[@]} -eq 0 ] && [ -n "${UPGRADE_GALLERY_ONLY:-}" ]; then
    read -r -a wanted <<<"$UPGRADE_GALLERY_ONLY"
fi
mkdir -p "$dir"
if [ -z "${UPGRADE_GALLERY_DISPLAY:-}" ]; then
    # All states on one virtual display of their own.
    exec env UPGRADE_GALLERY_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x768x24" \
        "$0" "${language_args[@]}" --gallery "$dir" "${wanted[@]}"
fi

work="$(mktemp -d)"
# As above: directories of its own, apart from any program the user runs.
mkdir -m 0700 "$work/tmp" "$work/run"
export TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run"
pid=""
tool=""
finish() {
    # Only what this script started: the program and the tool run it started.
    if [ -n "$tool" ]; then kill -CONT -- "-$tool" 2>/dev/null || true; fi
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    if [ -n "$tool" ]; then kill -TERM -- "-$tool" 2>/dev/null || true; fi
    if [ -n "$pid" ]; then wait "$pid" 2>/dev/null || true; fi
    pid=""
    tool=""
}
trap 'finish; rm -rf "$work"' EXIT
use_installed_path "$work/stage"

# wait_log PATTERN SECONDS: until the program's log holds PATTERN (an extended regular expression).
wait_log() {
    local deadline=$((SECONDS + $2))
    until grep -Eq -- "$1" "$work/log"; do
        if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "no log line matching '$1' within $2 s; the log ends with:" >&2
            tail -n 5 "$work/log" >&2
            return 1
        fi
        sleep 0.1
    done
}

# The program's one visible window, whatever its title says in the language shown.
window_id() {
    xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1
}

# The install button, in the middle of its place (207, 417, 250 x 40 at the window's design size).
click_install() {
    local id w h
    id="$(window_id)"
    read -r w h < <(xwininfo -id "$id" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
    xdotool mousemove --window "$id" $((332 * w / 665)) $((437 * h / 517)) click 1
}

# freeze SECONDS: after SECONDS, the running tool (the simulated unit) is held where it is, so that a
# state that passes in a moment stays on the screen for its picture.
freeze() {
    sleep "$1"
    tool="$(pgrep -P "$pid" | head -n 1 || true)"
    if [ -n "$tool" ]; then kill -STOP -- "-$tool"; fi
}

# state NAME SCENARIO KNOBS CLICK PATTERN SECONDS [FREEZE]
#   KNOBS: lines added to the unit's knobs ("" for none); CLICK: "click" to click the install button once
#   it is offered, "click-stop" to press Escape too once the download runs; PATTERN: the log line that
#   shows the state; FREEZE: hold the tool that long after it.
state() {
    local name="$1" scenario="$2" knobs="$3" click="$4" pattern="$5" limit="$6" hold="${7:-}"
    if [ ${#wanted[@]} -gt 0 ] && ! printf '%s\n' "${wanted[@]}" | grep -qxF "$name"; then
        return 0
    fi
    export VELTARO_UNITS_DIR="$work/units-$name"
    if ! "$simulator" --dfu-util-command setup_prepared_config "$scenario" >/dev/null 2>&1; then
        echo "skipped $name: the simulator has no scenario $scenario" >&2
        return 0
    fi
    if [ -n "$knobs" ]; then printf '%s\n' "$knobs" >>"$VELTARO_UNITS_DIR/units/3574364C3034/knobs"; fi
    : >"$work/log"
    "${launch[@]}" -s -l "${language_args[@]}" 2>"$work/log" >/dev/null &
    pid=$!
    wait_log "Starting sm_A" 20
    if [ "$click" = click ] || [ "$click" = click-stop ]; then
        wait_log "SM_B: /sig_UpgradePossible" 30
        until [ -n "$(window_id)" ]; do sleep 0.1; done
        click_install
        wait_log "Install clicked" 10
    fi
    if [ "$click" = click-stop ]; then
        wait_log 'Start .*"-D"' 20
        xdotool windowfocus --sync "$(window_id)" key Escape
    fi
    wait_log "$pattern" "$limit"
    if [ -n "$hold" ]; then freeze "$hold"; fi
    # Let the window draw what the last reaction set.
    sleep 0.5
    import -window "$(window_id)" "$dir/$name.png"
    convert "$dir/$name.png" -resize 50% "$dir/$name-small.png"
    finish
    echo "saved $dir/$name.png"
}

state no-unit no_unit "" "" "SM_A: /sig_NoDevConn" 20
state offered outdated "" "" "SM_B: /sig_UpgradePossible" 30
state newer newer "" "" "SM_B: /sig_UpgradePossible" 30
state writing outdated "" click 'Start .*"-D"' 20 3
state restarting outdated "reappear_ms=30000" click "waiting for the unit to restart" 30
state verifying current "" "" 'Start .*uploaded_FW.bin' 30 0.3
state done outdated "reappear_ms=300" click "SM_B: /sig_FwMatches" 60
state verification-failed corrupt "" "" "Verification failure shown" 30
state download-failed download_fails "" click "Verification failure shown" 60
state not-back outdated "never_returns=1" click "has not come back within" 120
state stopped-written outdated "reappear_ms=300" click-stop "Workflow stopped: the upgrade is written" 60
state two-units two_units "" "" "status_twoUnits" 30
state unreadable unreadable "" "" "status_unreadable" 30
state other-product other_product "" "" "SM_B: /sig_InvalidProduct" 30
state access-denied access_denied "" "" "status_accessDenied" 30
state busy busy "" "" "status_busy" 30
