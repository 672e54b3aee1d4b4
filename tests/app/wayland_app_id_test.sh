#!/bin/sh
# The program's window under a real Wayland compositor (weston, headless):
# the compositor logs every request it receives, and the window's app id
# must be the desktop entry's name, so that desktops show its icon and name.
# Usage: wayland_app_id_test.sh WESTON PROGRAM APP_ID
set -u
weston=$1 program=$2 app_id=$3

runtime=$(mktemp -d "${TMPDIR:-/tmp}/reflash-wayland-XXXXXX") || exit 1
chmod 700 "$runtime"
socket="reflash-test-$$"
weston_pid= program_pid=
cleanup() {
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
    [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$runtime"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$runtime/weston.log" ] && tail -n 20 "$runtime/weston.log"; exit 1; }

XDG_RUNTIME_DIR=$runtime WAYLAND_DEBUG=server \
    "$weston" --backend=headless-backend.so --socket="$socket" --idle-time=0 --no-config \
    >"$runtime/weston.out" 2>"$runtime/weston.log" &
weston_pid=$!
i=0
until [ -S "$runtime/$socket" ]; do
    i=$((i + 1)); [ $i -gt 200 ] && fail "weston did not open its socket"
    kill -0 "$weston_pid" 2>/dev/null || fail "weston ended"
    sleep 0.1
done

XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland \
    "$program" >"$runtime/program.log" 2>&1 &
program_pid=$!
# The toplevel gets its title and app id as it is set up.
i=0
until grep -q 'set_title("Brenmark Reflasher")' "$runtime/weston.log" && grep -q 'set_app_id(' "$runtime/weston.log"; do
    i=$((i + 1)); [ $i -gt 300 ] && { cat "$runtime/program.log"; fail "no window with an app id came up"; }
    kill -0 "$program_pid" 2>/dev/null || { cat "$runtime/program.log"; fail "the program ended"; }
    sleep 0.1
done
# The log names an object as interface@id, or interface#id in newer releases.
got=$(sed -n 's/.*xdg_toplevel[@#][0-9]*\.set_app_id("\(.*\)").*/\1/p' "$runtime/weston.log" | sort -u)
[ "$got" = "$app_id" ] || fail "app id \"$got\", expected \"$app_id\""
echo "PASS: app id $got"
