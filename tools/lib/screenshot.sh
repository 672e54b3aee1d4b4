# The part tools/screenshot and tools/screenshot-about share; sourced by them
# from the top of the tree.
#
#   take_screenshot TARGET PROGRAM TITLE WHAT OUT
#
# Builds TARGET, then runs the calling script again on a virtual X server
# (Xvfb) with a window manager. There it starts PROGRAM (a path in the build
# folder), waits for the window called TITLE and saves it, frame included,
# as OUT. WHAT names the window in the message when it does not appear.
# A calling script may define, for the virtual display:
#   screenshot_setup        run before PROGRAM starts (its processes go into
#                           screenshot_pids, to be ended after PROGRAM)
#   screenshot_before_grab  run once the window is up, given its id; the
#                           picture is then taken from the screen, so that
#                           what it opened over the window is in it too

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
  if declare -F screenshot_setup >/dev/null; then
    screenshot_setup
  fi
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
  if declare -F screenshot_before_grab >/dev/null; then
    local window frame parent root
    window=$(xwininfo -name "$title" | awk '/Window id:/ {print $4}')
    screenshot_before_grab "$window"
    sleep 1
    # The frame: the window's ancestor just below the root.
    root=$(xwininfo -root | awk '/Window id:/ {print $4}')
    frame=$window
    while parent=$(xwininfo -children -id "$frame" | awk '/Parent window id:/ {print $4}') &&
      [ -n "$parent" ] && [ "$parent" != "$root" ]; do
      frame=$parent
    done
    import -window root -crop "$(xwininfo -id "$frame" | awk '/Absolute upper-left X/ {x = $NF}
      /Absolute upper-left Y/ {y = $NF} /Width/ {w = $NF} /Height/ {h = $NF} END {print w "x" h "+" x "+" y}')" \
      +repage "$out"
  else
    import -window "$title" -frame "$out"
  fi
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
