#!/bin/sh
# The installed program's window on a real X server: its WM_CLASS must be
# the class the installed desktop entry names (StartupWMClass), so that an
# X11 dock shows the running window on its launcher and not beside it.
# Run under an X server of its own (tests/support/with-xvfb).
# Usage: x11_wm_class_test.sh CMAKE BUILD_DIR PREFIX APP_ID
set -u
cmake=$1 build=$2 prefix=$3 app_id=$4
program_pid=
cleanup() {
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
entry=$prefix/share/applications/$app_id.desktop
[ -f "$entry" ] || fail "no desktop entry $entry"
wanted=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ -n "$wanted" ] || fail "the desktop entry names no StartupWMClass"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")

# Started as a menu starts it: the Exec line's command, found on PATH.
PATH=$prefix/bin:$PATH QT_QPA_PLATFORM=xcb "$exec_name" >"$prefix.log" 2>&1 &
program_pid=$!
i=0 window=
while [ -z "$window" ]; do
    i=$((i + 1)); [ $i -gt 300 ] && { cat "$prefix.log"; fail "no window came up"; }
    kill -0 "$program_pid" 2>/dev/null || { cat "$prefix.log"; fail "the program ended"; }
    sleep 0.1
    window=$(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Brenmark Reflasher".*/\1/p' | head -n 1)
done
# WM_CLASS(STRING) = "instance", "class"
class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"$/\1/p')
[ "$class" = "$wanted" ] || fail "window class \"$class\", the desktop entry names \"$wanted\""
echo "PASS: window class $class, as the desktop entry's StartupWMClass"
