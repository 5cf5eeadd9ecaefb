# A build step whose output is kept aside: nothing of it shows while it
# goes well, and the end of its log (the compiler's message) when it
# fails, as scripts/run shows it.
#
#   quiet_step LOG COMMAND...   the command's status; its output in LOG
quiet_step() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    return 1
  fi
}
