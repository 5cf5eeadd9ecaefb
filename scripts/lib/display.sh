# Sourced by the scripts: an X display for the Windows program under Wine.
# start_display sets DISPLAY to our own Xvfb on :91 unless one is set
# already, and puts its pid in xvfb_pid (empty when none was started), for
# the caller to stop when it ends.
start_display() {
  xvfb_pid=
  [ -z "${DISPLAY:-}" ] || return 0
  Xvfb :91 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=:91
  for _ in $(seq 50); do [ -e /tmp/.X11-unix/X91 ] && break; sleep 0.1; done
}
