#!/usr/bin/env bash
# Runs a test program with a DNS server of its own: a network namespace
# (loopback only) and a mount namespace whose /etc/resolv.conf names a
# dnsmasq on 127.0.1.53. Both hosts files (the system's and, for a Windows
# program, the Wine prefix's) name inhosts.test with another address than
# the DNS gives. silent.test goes to a server that never answers.
# With --hostile, resolv.conf names instead a server of ours that answers
# each name by its first label as a hostile or broken server would
# (tests/e2e/hostile_dns.py: servfail.test gets SERVFAIL, loop.test a
# compression loop, ...), unfiltered by any forwarder.
#
# usage: with_resolver.sh [--hostile] PROGRAM [ARGS...]   (a .exe runs under Wine,
# with a fresh prefix and a wineserver of its own inside the namespaces)
# Exit code 77 (a skip): no root to make the namespaces.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
hostile=0
if [ "${1:-}" = --hostile ]; then
  hostile=1
  shift
fi

if [ -z "${TOVRENDI_RESOLVER_NS:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --net --mount true 2>/dev/null; then
    echo "with_resolver.sh: SKIP: making a network and mount namespace needs root" >&2
    exit 77
  fi
  export TOVRENDI_RESOLVER_NS=1
  [ $hostile = 1 ] && set -- --hostile "$@"
  exec timeout 120 unshare --net --mount bash "$0" "$@"
fi

command -v dnsmasq >/dev/null || { echo "with_resolver.sh: dnsmasq is missing (scripts/bootstrap installs it)" >&2; exit 1; }
ip link set lo up
work=$(mktemp -d /tmp/tovrendi-resolver.XXXXXX)
pids=()
cleanup() {
  local rc=$?
  if [ -n "${WINEPREFIX:-}" ] && [ "$WINEPREFIX" != "${template:-}" ]; then wineserver -k 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The mounts are private to this namespace: the machine's files stay as they are.
if [ $hostile = 1 ]; then
  printf 'nameserver 127.0.1.55\n' >"$work/resolv.conf"
else
  printf 'nameserver 127.0.1.53\n' >"$work/resolv.conf"
fi
mount --bind "$work/resolv.conf" /etc/resolv.conf
{ cat /etc/hosts; echo "10.1.1.1 inhosts.test"; } >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# A server that takes queries and never answers them; it says when it listens.
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.1.54", 53))
print("ready", flush=True)
time.sleep(300)
' >"$work/silent.out" &
pids+=($!)

dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.1.53 --port=53 \
  --pid-file="$work/dnsmasq.pid" --local=/test/ \
  --address=/two.test/127.0.0.21 --address=/two.test/127.0.0.22 \
  --host-record=end.test,127.0.0.23 --cname=alias.test,end.test \
  --address=/inhosts.test/127.0.0.24 \
  --server=/silent.test/127.0.1.54 2>"$work/dnsmasq.log" &
pids+=($!)

python3 "$root/tests/e2e/hostile_dns.py" 127.0.1.55 --address ok.test=127.0.0.31 >"$work/hostile.out" 2>&1 &
pids+=($!)

listening() { ss -Huln 2>/dev/null | grep -qF " $1 "; }
deadline=$(($(date +%s) + 10))
until listening 127.0.1.53:53 && listening 127.0.1.54:53 && grep -q ready "$work/hostile.out"; do
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "with_resolver.sh: the DNS servers did not start" >&2
    cat "$work/dnsmasq.log" >&2
    exit 1
  fi
  sleep 0.05
done

if [ $hostile = 1 ]; then
  export TOVRENDI_TEST_RESOLVER=hostile
else
  export TOVRENDI_TEST_RESOLVER=127.0.1.53
fi
program=$1
shift
if [[ "$program" == *.exe ]]; then
  source "$root/scripts/lib/wine-env.sh"
  wine_prefix_ready
  template=$WINEPREFIX
  # A prefix of its own, so that its wineserver starts here, inside the
  # namespaces: Wine's sockets are the wineserver's.
  export WINEPREFIX=$work/prefix
  cp -a "$template" "$WINEPREFIX"
  rm -f "$WINEPREFIX/wineserver"
  echo "10.1.1.2 inhosts.test" >>"$WINEPREFIX/drive_c/windows/system32/drivers/etc/hosts"
  wineserver -p
  set -- wine "$program" "$@"
else
  set -- "$program" "$@"
fi
# In the background, so that a time-out's TERM runs the clean-up at once
# instead of after a program that hangs.
"$@" &
pids+=($!)
wait $!
