# Sourced by the scripts: an X display for the Windows program under Wine.
# start_display sets DISPLAY to an Xvfb of our own on the first free display
# number from 91 on, unless one is set already, and puts its pid in xvfb_pid
# (empty when none was started), for the caller to stop when it ends. A
# fixed number would let two runs on one machine share (and stop) one display.
start_display() {
  xvfb_pid=
  [ -z "${DISPLAY:-}" ] || return 0
  local n
  for n in $(seq 91 190); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    # Another run may have taken the number in between: then try the next.
    if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
      export DISPLAY=":$n"
      return 0
    fi
    xvfb_pid=
  done
  echo "start_display: no free X display number in 91..190" >&2
  return 1
}
