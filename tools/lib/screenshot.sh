# The part tools/screenshot and tools/screenshot-about share; sourced by them
# from the top of the tree.
#
#   take_screenshot TARGET PROGRAM TITLE WHAT OUT
#
# Builds TARGET, then runs the calling script again on a virtual X server
# (Xvfb) with a window manager. There it starts PROGRAM (a path in the build
# folder), waits for the window called TITLE and saves it, frame included,
# as OUT. WHAT names the window in the message when it does not appear.

take_screenshot() {
  local target=$1 program=$2 title=$3 what=$4 out=$5
  local me=tools/$(basename "$0")
  local build=${REFLASH_BUILD_DIR:-build}

  if [ -z "${REFLASH_SCREENSHOT_DISPLAY:-}" ]; then
    tools/install-deps
    cmake -S . -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target "$target"
    mkdir -p "$(dirname "$out")"
    REFLASH_SCREENSHOT_DISPLAY=1 exec xvfb-run -a -s "-screen 0 640x480x24" "$0" "$out"
  fi

  # On the virtual display from here on.
  screenshot_pids=()
  trap screenshot_cleanup EXIT

  openbox >/dev/null 2>&1 &
  screenshot_pids+=($!)
  sleep 0.5
  # No settings of the desktop's own: the program's look as it ships.
  env -u QT_QPA_PLATFORM -u QT_STYLE_OVERRIDE "$build/$program" >/dev/null 2>&1 &
  screenshot_pids=($! "${screenshot_pids[@]}")

  for _ in $(seq 100); do
    xwininfo -name "$title" >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! xwininfo -name "$title" >/dev/null 2>&1; then
    echo "$me: $what did not appear" >&2
    exit 1
  fi
  sleep 1  # mapped, centred and painted
  import -window "$title" -frame "$out"
  echo "$me: wrote $out"
}

# Ends what take_screenshot started on the virtual display, the program first.
screenshot_cleanup() {
  local pid
  for pid in "${screenshot_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
