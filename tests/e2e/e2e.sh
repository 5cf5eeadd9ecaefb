#!/usr/bin/env bash
# The real tovrendi.exe under Wine and Xvfb, used as a person would use it,
# read and driven by tovrendi_driver.exe in the same prefix.
#
# usage: e2e.sh SCENARIO EXE DRIVER OUTDIR
#   flow          the whole run: tip, window, pick wangsu, Start, requests, Exit
#   port_taken    127.0.0.249:80 is already in use: the start error, no change
#   unwritable    the hosts file is held open: the write error, back to Start
#   close_box     WM_CLOSE runs the exit sequence
#   end_session   WM_ENDSESSION (TRUE) runs it too
#   kill9         kill -9 of the serving program: its guard puts the file back
#   kill_random   kill -9 at random moments from Start through its waits
#   both_killed   program and guard killed: the next start repairs, says so
#   second_copy   a second copy leaves the first and the file alone
#   hard_link     a copy on another name of the same file (a hard link) is refused too
#   repair_wait   a copy started while the guard repairs says so, waits, and goes on
#   check_tip     About before Start: the provider dialog fills in, 选择 picks, Start serves it
#   probe_race    serving: the race on the client's chunk, the status page, HTTPS counts, About
#   https_taken   127.0.0.249:443 is in use: Start goes on without the HTTPS count, the page says so
#   switch        serving: POST /provider under load, the file, rule and radio follow, Exit gives it back
#   switch_kill   kill -9 at random moments during switches: the guard puts the original back
#   table_file    tovrendi.ini beside the exe names other hosts: the lines, the matches and the 301 follow
#   table_refused a tovrendi.ini with a bad line: a box names it before the window, the built-in names are used
#   table_both_killed  killed with one table, started again with another: the repair gives the original back
#   measure_off   measure=off in tovrendi.ini: About says so; serving, no connection to any provider
#
# check_tip and probe_race run among simulated providers with a DNS server
# of their own (providers_sim.py makes the namespaces and runs this script
# inside them).
#
# Each run has a fresh prefix (a copy of the project's template prefix), its
# own case folder whose hosts file the program reaches through windir, and,
# unless DISPLAY is already set, its own Xvfb on :91.
set -euo pipefail

scenario=$1 exe=$2 driver=$3 outdir=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/e2e
mkdir -p "$outdir"

case $scenario in
  check_tip | probe_race)
    # Exit code 77 from there (a skip): what the namespaces need is missing.
    if [ -z "${TOVRENDI_PROVIDERS_NS:-}" ]; then exec python3 "$here/providers_sim.py" -- bash "$0" "$@"; fi ;;
  measure_off)
    # The providers count what reaches them; read once the run is over.
    if [ -z "${TOVRENDI_PROVIDERS_NS:-}" ]; then
      report=$(mktemp /tmp/tovrendi-measure-off.XXXXXX)
      set +e
      python3 "$here/providers_sim.py" --report "$report" -- bash "$0" "$@"
      rc=$?
      set -e
      if [ "$rc" -eq 0 ]; then
        python3 -c 'import json, sys
seen = json.load(open(sys.argv[1]))["connections"]
sys.exit("connections to the providers with measure=off: %r" % seen if any(seen.values()) else 0)' "$report" || rc=1
      fi
      rm -f "$report"
      exit "$rc"
    fi ;;
esac

source "$root/scripts/lib/wine-env.sh"
wine_prefix_ready
template=$WINEPREFIX

work=$(mktemp -d /tmp/tovrendi-e2e.XXXXXX)
export WINEPREFIX=$work/prefix
cp -a "$template" "$WINEPREFIX"
rm -f "$WINEPREFIX/wineserver"

xvfb_pid=""
helper_pids=()
cleanup() {
  local rc=$?
  for p in "${helper_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  if [ $rc -ne 0 ] && [ -f "$work/app.log" ]; then echo "--- program output"; cat "$work/app.log"; fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

source "$root/scripts/lib/display.sh"
start_display
wineserver -p

case_dir=$work/case
etc=$case_dir/win/system32/drivers/etc
hosts=$etc/hosts
mkdir -p "$etc"
cp "$exe" "$case_dir/tovrendi.exe"
cp "$driver" "$case_dir/driver.exe"

winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
now_ms() { date +%s%3N; }
fail() { echo "FAIL [$scenario]: $*" >&2; exit 1; }
expect_eq() { [ "$2" == "$3" ] || fail "$1: got '$2', expected '$3'"; }

D() { wine "$case_dir/driver.exe" "$@" | tr -d '\r'; }
field() { sed -n "s/^$1=//p" <<<"$2"; }
TITLE="Tovrendi V1.5"

# The host names, from the one table that defines them.
names=$work/names
sed -n 's/^ *"\([^"]*\)", *\/\/ \(H[0-9]*\)$/\2 \1/p' "$root/app/host_table.cpp" >"$names"
H() { awk -v k="H$1" '$1 == k { print $2 }' "$names"; }
[ "$(wc -l <"$names")" -eq 10 ] || fail "could not read the ten host names"

ORIGINAL=$'# e2e hosts\r\n127.0.0.1 localhost\n\n10.9.9.9 '"$(H 4)"$'\r\n   \r\n::1 localhost'
# What Start keeps for wangsu, which redirects H4: every other byte, and
# the last line gets the file's first break before the program's lines.
KEPT=$'# e2e hosts\r\n127.0.0.1 localhost\n\n   \r\n::1 localhost\r\n'
# What Exit gives back after a Start: the file as it was, byte for byte.
PUT_BACK=$ORIGINAL
printf '%s' "$ORIGINAL" >"$hosts"
expect_hosts() {
  local want=$work/want
  printf '%s' "$2" >"$want"
  cmp -s "$hosts" "$want" || { od -c "$hosts" | head -30; fail "$1: the hosts file differs"; }
}

start_program() {
  (
    cd "$case_dir"
    set +e
    wine cmd /c "set windir=$(winpath "$case_dir/win")&& $(winpath "$case_dir/tovrendi.exe")" >"$work/app.log" 2>&1
    echo $? >"$work/app.rc"
  ) &
  app_pid=$!
}

wait_program_end() {
  local deadline=$(($(now_ms) + 20000))
  while kill -0 "$app_pid" 2>/dev/null; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "the program did not end"
    sleep 0.05
  done
  wait "$app_pid" || true
  cat "$work/app.rc"
}

# What the program shows now, for a failure's message: a box titled
# Tovrendi, the window, and whether the program still runs.
what_shows() {
  local box
  box=$(D box Tovrendi 0) && echo -n "box Tovrendi '$(field text "$box")'; "
  D window "$TITLE" >/dev/null 2>&1 && echo -n "the window; "
  program_pid >/dev/null && echo -n "the program runs" || echo -n "no program"
}

# Opening → Ready: the tip first, the window only after it.
open_window() {
  local box
  box=$(D box Tips 30000) || fail "no tip box; instead: $(what_shows)"
  expect_eq "tip text" "$(field text "$box")" "重定向仅在Steam下载区设置为China(不含香港)时生效"
  expect_eq "tip icon" "$(field icon "$box")" "yes"
  expect_eq "tip owner" "$(field owner "$box")" "0"
  expect_eq "window hidden under the tip" "$(field visible "$(D window "$TITLE")")" "0"
  D dismiss Tips
  D wait-visible "$TITLE" 10000 || fail "the window did not appear"
}

control() { grep "^id=$1 " <<<"$(D controls "$TITLE")"; }
state_of() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$(control "$1")"; }

dismiss_box() {  # title, expected text, expected icon
  local box
  box=$(D box "$1" 20000) || fail "no '$1' box"
  expect_eq "'$1' text" "$(field text "$box")" "$2"
  expect_eq "'$1' icon" "$(field icon "$box")" "$3"
  expect_eq "'$1' buttons" "$(field buttons "$box")" "1"
  D dismiss "$1"
}

DONE_TEXT='Tovrendi启动成功....\r\n\r\n若速度仍然过慢可搭配 [Quellix Hosts Editor] 修改对应的Steam下载CDN的hosts来改善速度'
# Wine's resolver does not read the prefix's hosts file, so the success box
# names every redirected host in its resolver line: the check tells the truth.
done_text() {  # the redirected hosts' numbers, in the provider's order
  local text="$DONE_TEXT"'\r\n注意:以下域名没有解析到127.0.0.249(系统的解析程序可能没有读取hosts文件):' n
  for n in "$@"; do text+=" $(H "$n")"; done
  printf '%s' "$text"
}
WANGSU_DONE=$(done_text 1 4 5 6 7 9 8 10)
BAISHAN_DONE=$(done_text 2 3 1 7 9 8 10)

# The Linux pid of a Windows process of this prefix whose command line is
# exactly the program's own (the guard's is "tovrendi-guard").
win_pid() {  # pattern
  local p
  for p in /proc/[0-9]*; do
    grep -qz "^WINEPREFIX=$WINEPREFIX\$" "$p/environ" 2>/dev/null || continue
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -q "$1" && { basename "$p"; return 0; }
  done
  return 1
}
program_pid() { win_pid '^Z:.*tovrendi\.exe *$'; }
guard_pid() { win_pid '^tovrendi-guard *$'; }

wait_hosts() {  # expected bytes, ms; prints how long it took
  local want=$work/want t0
  printf '%s' "$1" >"$want"
  t0=$(now_ms)
  while ! cmp -s "$hosts" "$want"; do
    [ $(($(now_ms) - t0)) -lt "$2" ] || { od -c "$hosts" | head -30; fail "the hosts file was not put back within $2 ms"; }
    sleep 0.02
  done
  echo $(($(now_ms) - t0))
}

wait_guard_gone() {
  local deadline=$(($(now_ms) + 10000))
  while guard_pid >/dev/null; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "the guard did not end"
    sleep 0.05
  done
}

stamp() { stat -c '%Y.%y %i %s' "$hosts"; }

exit_and_check() {  # how: click or close or end-session; the hosts bytes after it
  local t0 t1 rc
  local want=${2:-$PUT_BACK} before untouched=0
  before=$(stamp)
  # Exit with nothing of ours in the file (never started, or the Start
  # failed): the file is not even rewritten.
  if [ "$want" == "$ORIGINAL" ] && cmp -s "$hosts" <(printf '%s' "$ORIGINAL"); then untouched=1; fi
  t0=$(now_ms)
  case $1 in
    click) D click "$TITLE" "退出" ;;
    close) D close "$TITLE" ;;
    end-session) D end-session "$TITLE" ;;
  esac
  rc=$(wait_program_end)
  t1=$(now_ms)
  expect_eq "exit code" "$rc" "0"
  expect_hosts "after exit" "$want"
  if [ "$untouched" -eq 1 ]; then expect_eq "hosts file untouched" "$(stamp)" "$before"; fi
  wait_guard_gone
  [ ! -e "$hosts.tovrendi-journal" ] || fail "the journal outlived the run"
  # The server is gone with the process: the port is free again.
  python3 -c 'import socket; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.249", 80))' ||
    fail "port 80 of 127.0.0.249 still taken after the exit"
  echo "timing [$scenario]: exit -> process end $((t1 - t0)) ms" | tee "$outdir/timing_${scenario}_exit.txt"
}

# Not through $(...), which would drop the final line breaks.
WANGSU_HOSTS=$KEPT
for n in 1 4 5 6 7 9 8 10; do WANGSU_HOSTS+="127.0.0.249 $(H $n)"$'\r\n\r\n'; done

scenario_flow() {
  start_program
  open_window
  local w
  w=$(D window "$TITLE")
  local sw sh
  IFS=, read -r sw sh <<<"$(field screen "$w")"
  expect_eq "window rectangle" "$(field rect "$w")" "$(((sw - 317) / 2)),$(((sh - 154) / 2)),317,154"

  # id parent left,top width,height caption checked (styles: see the unit tests)
  local want_controls=(
    "100 0 8,4 296,108 - 0" "101 100 4,16 96,32 启动重定向 0" "102 100 111,16 21,29 凹 0"
    "103 100 135,16 72,32 关于 0" "104 100 211,16 72,32 退出 0" "105 100 19,52 59,24 金山云 0"
    "106 100 110,52 65,24 白山云 1" "107 100 208,52 56,24 华为云 0" "108 100 19,78 59,24 网宿 0"
    "109 100 110,78 59,24 腾讯云 0" "110 100 208,78 59,24 阿里云 0"
  )
  local listing got
  listing=$(D controls "$TITLE")
  expect_eq "control count" "$(grep -c '^id=' <<<"$listing")" "11"
  for row in "${want_controls[@]}"; do
    read -r id parent pos size caption checked <<<"$row"
    [ "$caption" == "-" ] && caption=""
    got=$(grep "^id=$id " <<<"$listing")
    [[ $got == *" parent=$parent pos=$pos size=$size "* ]] || fail "control $id layout: $got"
    [[ $got == *" visible=1 enabled=1 checked=$checked caption=$caption" ]] || fail "control $id state: $got"
  done

  D click "$TITLE" "网宿"
  sleep 0.2
  expect_eq "wangsu checked" "$(state_of 108 checked)" "1"
  expect_eq "baishan unchecked" "$(state_of 106 checked)" "0"

  local t0 t1
  t0=$(now_ms)
  D click "$TITLE" "启动重定向"
  dismiss_box "done!" "$WANGSU_DONE" "none"
  t1=$(now_ms)
  echo "timing [$scenario]: start -> done! box $((t1 - t0)) ms" | tee "$outdir/timing_${scenario}_start.txt"
  expect_hosts "after Start" "$WANGSU_HOSTS"
  for id in 101 105 106 107 108 109 110; do expect_eq "control $id after Start" "$(state_of $id enabled)" "0"; done
  for id in 103 104; do expect_eq "control $id after Start" "$(state_of $id enabled)" "1"; done

  python3 "$here/http_checks.py" "$names" wine "$case_dir/driver.exe"

  # The window as it serves, for the README.
  import -window root -crop "317x154+$(((sw - 317) / 2))+$(((sh - 154) / 2))" "$outdir/window.png" 2>/dev/null || true
  exit_and_check click
}

scenario_port_taken() {
  python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.249", 80)); s.listen(1)
print("listening", flush=True); time.sleep(120)' >"$work/holder.out" &
  helper_pids+=($!)
  for _ in $(seq 50); do grep -q listening "$work/holder.out" 2>/dev/null && break; sleep 0.1; done
  start_program
  open_window
  D click "$TITLE" "启动重定向"
  # The cause line: the address is in use. Wine lists the socket but not its
  # owner, so the holder is "another program" here; Windows names its PID.
  dismiss_box "error!" 'Tovrendi启动失败....请检查是否被防火墙阻止了端口监听/本地80端口被占用\r\n原因:127.0.0.249:80已被其他程序占用' "none"
  expect_hosts "after the failed Start" "$ORIGINAL"
  for id in 101 103 104 105 106 107 108 109 110; do expect_eq "control $id" "$(state_of $id enabled)" "1"; done
  expect_eq "baishan still checked" "$(state_of 106 checked)" "1"
  kill "${helper_pids[0]}"; wait "${helper_pids[0]}" 2>/dev/null || true
  exit_and_check click "$ORIGINAL"
}

scenario_unwritable() {
  local flag=$work/release
  wine "$case_dir/driver.exe" hold "$(winpath "$hosts")" "$(winpath "$flag")" 60000 >"$work/hold.out" 2>&1 &
  helper_pids+=($!)
  for _ in $(seq 100); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
  grep -q held "$work/hold.out" || fail "could not hold the hosts file open"
  start_program
  open_window
  D click "$TITLE" "启动重定向"
  dismiss_box "Error" "Hosts写入失败,请检查是否权限不足/安全软件阻止了该行为!" "yes"
  sleep 0.3
  expect_hosts "after the failed write" "$ORIGINAL"
  # Not serving: the window is as before the click, Start can be tried again.
  expect_eq "Start enabled again" "$(state_of 101 enabled)" "1"
  for id in 105 106 107 108 109 110; do expect_eq "radio $id enabled again" "$(state_of $id enabled)" "1"; done
  expect_eq "Exit enabled" "$(state_of 104 enabled)" "1"
  touch "$flag"
  wait "${helper_pids[0]}" || true
  exit_and_check click "$ORIGINAL"
}

scenario_close() {  # close or end-session
  start_program
  open_window
  D click "$TITLE" "启动重定向"
  dismiss_box "done!" "$BAISHAN_DONE" "none"
  exit_and_check "$1"
}

start_serving() {  # [radio caption]
  start_program
  open_window
  local done_box=$BAISHAN_DONE
  if [ -n "${1:-}" ]; then D click "$TITLE" "$1"; sleep 0.2; fi
  if [ "${1:-}" == "网宿" ]; then done_box=$WANGSU_DONE; fi
  D click "$TITLE" "启动重定向"
  dismiss_box "done!" "$done_box" "none"
}

scenario_kill9() {
  start_serving "网宿"
  local pid took
  pid=$(program_pid) || fail "no program process"
  guard_pid >/dev/null || fail "no guard process"
  kill -9 "$pid"
  took=$(wait_hosts "$PUT_BACK" 2000)
  echo "timing [$scenario]: kill -9 -> repaired hosts file $took ms" | tee "$outdir/timing_${scenario}.txt"
  wait_guard_gone
  [ ! -e "$hosts.tovrendi-journal" ] || fail "the journal outlived the repair"
}

scenario_kill_random() {
  local round pid deadline
  for round in $(seq 10); do
    printf '%s' "$ORIGINAL" >"$hosts"
    start_program
    open_window
    D click "$TITLE" "网宿"
    sleep 0.2
    D click "$TITLE" "启动重定向"
    sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", (r % 250) / 100 }')"
    pid=$(program_pid) || fail "round $round: no program process"
    kill -9 "$pid"
    deadline=$(($(now_ms) + 2000))
    while :; do
      if cmp -s "$hosts" <(printf '%s' "$ORIGINAL") || cmp -s "$hosts" <(printf '%s' "$PUT_BACK"); then break; fi
      [ "$(now_ms)" -lt "$deadline" ] || { od -c "$hosts" | head; fail "round $round: neither the original nor the put-back bytes"; }
      sleep 0.02
    done
    wait_guard_gone
    wait "$app_pid" 2>/dev/null || true
    D dismiss "done!" >/dev/null 2>&1 || true
  done
  echo "e2e [$scenario]: 10 rounds, each ended as the original or the put-back bytes"
}

scenario_both_killed() {
  start_serving "网宿"  # wangsu takes out the H4 line: there is a journal
  local g p
  g=$(guard_pid) || fail "no guard process"
  p=$(program_pid) || fail "no program process"
  kill -9 "$g" "$p"
  wait "$app_pid" 2>/dev/null || true
  [ -e "$hosts.tovrendi-journal" ] || fail "no journal after the kill"
  grep -q '^127\.0\.0\.249 ' "$hosts" || fail "the own lines went without anybody to take them out"
  start_program
  local box
  box=$(D box Tips 30000) || fail "no repair box"
  expect_eq "repair box" "$(field text "$box")" "上次未正常退出,已恢复hosts文件"
  expect_eq "repair box icon" "$(field icon "$box")" "yes"
  expect_hosts "after the repair" "$PUT_BACK"
  D dismiss Tips
  sleep 0.3
  open_window
  exit_and_check click "$PUT_BACK"
}

scenario_second_copy() {
  start_serving
  local before other_log=$work/other.out rc
  before=$(stamp)
  wine "$case_dir/driver.exe" front-other 8000 >"$other_log" 2>&1 &
  helper_pids+=($!)
  for _ in $(seq 100); do grep -q front "$other_log" 2>/dev/null && break; sleep 0.05; done
  expect_eq "another window in front" "$(D foreground)" "e2e other"
  set +e
  (cd "$case_dir" && wine cmd /c "set windir=$(winpath "$case_dir/win")&& $(winpath "$case_dir/tovrendi.exe")") \
    >"$work/second.log" 2>&1
  rc=$?
  set -e
  expect_eq "second copy's exit code" "$rc" "3"
  expect_eq "the first window in front" "$(D foreground)" "$TITLE"
  expect_eq "hosts file untouched by the second copy" "$(stamp)" "$before"
  python3 -c '
import http.client, sys
c = http.client.HTTPConnection("127.0.0.249", 80, timeout=10)
c.request("GET", "/depot/1/chunk/a", headers={"Host": sys.argv[1]})
r = c.getresponse()
sys.exit(0 if r.status == 301 else 1)' "$(H 2)" || fail "the first copy stopped answering"
  exit_and_check click "$PUT_BACK"
}

# The same file under another folder (a hard link made before the run):
# another windir, one file, one copy.
scenario_hard_link() {
  local before other_etc=$work/other/win/system32/drivers/etc rc
  mkdir -p "$other_etc"
  ln "$hosts" "$other_etc/hosts"
  start_program
  open_window
  before=$(stamp)
  set +e
  (cd "$case_dir" && timeout 30 wine cmd /c "set windir=$(winpath "$work/other/win")&& $(winpath "$case_dir/tovrendi.exe")") \
    >"$work/second.log" 2>&1
  rc=$?
  set -e
  expect_eq "second copy's exit code" "$rc" "3"
  expect_eq "hosts file untouched by the second copy" "$(stamp)" "$before"
  D box Tips 0 >/dev/null && fail "the second copy showed a box"
  exit_and_check click "$ORIGINAL"
}

# The guard of a killed run is held (SIGSTOP) before it can repair: a new
# copy must say that the last run is being repaired, wait up to 5 s, and
# then refuse naming the guard; once the guard goes on, the next copy waits
# for its repair and starts on the put-back file.
scenario_repair_wait() {
  start_serving "网宿"
  local g p box text pid t0 waited rc
  g=$(guard_pid) || fail "no guard process"
  p=$(program_pid) || fail "no program process"
  # If the scenario fails while it is held, the clean-up's wineserver -k ends it.
  kill -STOP "$g"
  kill -9 "$p"
  wait "$app_pid" 2>/dev/null || true
  grep -q '^127\.0\.0\.249 ' "$hosts" || fail "the file was put back with the guard held"

  t0=$(now_ms)
  start_program
  box=$(D box Tips 20000) || fail "no repair box"
  text=$(field text "$box")
  [[ $text =~ ^the\ last\ run\ is\ being\ repaired\ \(pid\ ([0-9]+)\)$ ]] || fail "repair box text: '$text'"
  pid=${BASH_REMATCH[1]}
  box=$(D box Tovrendi 20000) || fail "no refusal after the wait"
  waited=$(($(now_ms) - t0))
  local shown=$(winpath "$hosts")
  expect_eq "refusal text" "$(field text "$box")" "already running (pid $pid) for ${shown//\\/\\\\}"
  D box Tips 0 >/dev/null && fail "the repair box outlived the wait"
  D dismiss Tovrendi
  rc=$(wait_program_end)
  expect_eq "refused copy's exit code" "$rc" "3"
  [ "$waited" -ge 5000 ] || fail "refused after $waited ms, before the 5 s wait"
  grep -q '^127\.0\.0\.249 ' "$hosts" || fail "the refused copy changed the file"

  start_program
  box=$(D box Tips 20000) || fail "no repair box the second time"
  expect_eq "repair box text" "$(field text "$box")" "the last run is being repaired (pid $pid)"
  kill -CONT "$g"
  wait_hosts "$PUT_BACK" 5000 >/dev/null
  wait_guard_gone
  # The repair box goes by itself; the start-up tip follows on the clean file.
  open_window
  expect_hosts "after the guard's repair" "$PUT_BACK"
  exit_and_check click "$PUT_BACK"
}

# The check and the race as the simulated providers are set: the tables
# themselves are compared by probe_checks.py.
DIALOG="服务商检测"
declare -A REDIRECTS=([ksyun]="2 3 4 5 6 7 9 8 10" [baishan]="2 3 1 7 9 8 10" [hicloud]="1 2 3 4 5 6 9 8 10")
declare -A TARGET_OF=([ksyun]=1 [baishan]=6 [hicloud]=7)
declare -A RADIO_ID=([ksyun]=105 [baishan]=106 [hicloud]=107 [wangsu]=108 [qcloud]=109 [ali]=110)

scenario_check_tip() {
  # The user's own line for hicloud's target: the check goes there, not
  # where DNS says.
  local user_line="127.0.0.11 $(H 7)" with_line before took listing w pick deadline n
  with_line=$ORIGINAL$'\r\n'$user_line$'\r\n'
  printf '%s' "$with_line" >"$hosts"
  before=$(stamp)
  start_program
  open_window
  # A radio the check never recommends, so that 选择 has to move it.
  D click "$TITLE" "网宿"
  deadline=$(($(now_ms) + 5000))
  until [ "$(state_of 108 checked)" == "1" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "the window took no click"
    sleep 0.05
  done
  took=$(field ms "$(D click-wait "$TITLE" "关于" "$DIALOG" 5000)") || fail "no dialog from About"
  echo "timing [$scenario]: About -> dialog $took ms" | tee "$outdir/timing_${scenario}.txt"
  [ "$took" -le 200 ] || fail "the dialog opened $took ms after the click, not within 200 ms"
  w=$(D window "$DIALOG")
  expect_eq "dialog owner" "$(field owner "$w")" "$TITLE"
  expect_eq "window held by the modal dialog" "$(field enabled "$(D window "$TITLE")")" "0"
  # The silent provider keeps its row open for seconds: meanwhile the others
  # are in, and the dialog answers at once.
  listing=$(D list "$DIALOG")
  [[ $(grep '^row=阿里云' <<<"$listing") == *"|检测中…" ]] || fail "ali's row is not pending while it is checked: $listing"
  D box Tips 0 >/dev/null && fail "About showed the old box"
  [ "$(field ms "$(D ping "$DIALOG")")" -lt 500 ] || fail "the dialog does not answer while the check runs"
  deadline=$(($(now_ms) + 15000))
  while grep -q '检测中…' <<<"$(D list "$DIALOG")"; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "the rows did not all come in: $(D list "$DIALOG")"
    sleep 0.1
  done
  pick=$(python3 "$here/probe_checks.py" dialog "$(D list "$DIALOG")" "$(D controls "$DIALOG")" "hicloud=127.0.0.11") ||
    fail "the dialog's rows"
  pick=$(tail -1 <<<"$pick")
  # The dialog as it answers, for the README.
  local l t dw dh
  IFS=, read -r l t dw dh <<<"$(field rect "$(D window "$DIALOG")")"
  import -window root -crop "${dw}x${dh}+$l+$t" "$outdir/provider-dialog.png" 2>/dev/null || true
  # 选择 checks the recommended radio and closes the dialog.
  D click "$DIALOG" "选择 $(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import probe_checks; print(probe_checks.CAPTIONS[sys.argv[2]])' "$here" "$pick")"
  D wait-gone "$DIALOG" 5000 || fail "the dialog stayed after the select button"
  for n in ksyun baishan hicloud wangsu qcloud ali; do
    expect_eq "radio $n after 选择 $pick" "$(state_of "${RADIO_ID[$n]}" checked)" "$([ "$n" == "$pick" ] && echo 1 || echo 0)"
  done
  expect_eq "window free again" "$(field enabled "$(D window "$TITLE")")" "1"
  # Opened again, Esc closes it and changes nothing.
  D click-wait "$TITLE" "关于" "$DIALOG" 5000 >/dev/null || fail "no dialog the second time"
  D key "$DIALOG" esc
  D wait-gone "$DIALOG" 5000 || fail "Esc did not close the dialog"
  expect_eq "radio $pick after Esc" "$(state_of "${RADIO_ID[$pick]}" checked)" "1"
  # The check reads the hosts file and writes nothing.
  expect_eq "hosts file untouched by the check" "$(stamp)" "$before"
  # Start then serves the picked provider.
  D click "$TITLE" "启动重定向"
  # shellcheck disable=SC2086
  dismiss_box "done!" "$(done_text ${REDIRECTS[$pick]})" "none"
  python3 -c '
import http.client, sys
c = http.client.HTTPConnection("127.0.0.249", 80, timeout=10)
c.request("GET", "/depot/1/chunk/a", headers={"Host": sys.argv[1]})
r = c.getresponse()
want = "http://%s/depot/1/chunk/a" % sys.argv[2]
sys.exit(0 if r.status == 301 and r.getheader("Location") == want else "got %d %s" % (r.status, r.getheader("Location")))' \
    "$(H "${REDIRECTS[$pick]%% *}")" "$(H "${TARGET_OF[$pick]}")" || fail "Start did not serve $pick"
  exit_and_check click "$with_line"
}

scenario_probe_race() {
  # Wine hands a web address to the first of these programs: ours notes it.
  local opened=$work/opened.txt browser=$work/browser.sh
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$opened" >"$browser"
  chmod +x "$browser"
  wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$browser" /f >/dev/null 2>&1
  start_serving
  # baishan redirects H1; H2 is another handled host for the HTTPS count.
  python3 "$here/probe_checks.py" serving "$(H 1)" "$(H 2)" || fail "the race and the page"
  # About while serving opens the page, and runs no check.
  D click "$TITLE" "关于"
  local deadline=$(($(now_ms) + 10000))
  until [ -s "$opened" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "About opened nothing"
    sleep 0.05
  done
  expect_eq "About opened" "$(cat "$opened")" "http://127.0.0.249/"
  D box Tips 0 >/dev/null && fail "About while serving showed a box"
  exit_and_check click "$PUT_BACK"
}

scenario_https_taken() {
  python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.249", 443)); s.listen(1)
print("listening", flush=True); time.sleep(120)' >"$work/holder.out" &
  helper_pids+=($!)
  for _ in $(seq 50); do grep -q listening "$work/holder.out" 2>/dev/null && break; sleep 0.1; done
  grep -q listening "$work/holder.out" || fail "could not hold port 443"
  start_serving
  python3 "$here/probe_checks.py" https-taken "$(H 1)" || fail "serving without the HTTPS count"
  exit_and_check click "$PUT_BACK"
}

# A table of our own in tovrendi.ini beside the exe (every name and the
# suffix), and the names file that H() and done_text read for it.
write_table() {  # prefix
  local n text=""
  for n in $(seq 10); do text+="H$n=$1-h$n.example.test"$'\r\n'; done
  printf '%s; the suffix too\r\nS1 = .%s-suffix.test\r\n' "$text" "$1" >"$case_dir/tovrendi.ini"
  for n in $(seq 10); do echo "H$n $1-h$n.example.test"; done >"$work/names.$1"
}

scenario_table_file() {
  local built_in_h4 want n
  built_in_h4=$(H 4)
  write_table mine
  names=$work/names.mine
  start_program
  open_window
  D click "$TITLE" "网宿"
  sleep 0.2
  D click "$TITLE" "启动重定向"
  dismiss_box "done!" "$(done_text 1 4 5 6 7 9 8 10)" "none"
  # The built-in H4 is no host of this table: its line stays, and the last
  # line gets the file's first break before the program's lines.
  want=$ORIGINAL$'\r\n'
  for n in 1 4 5 6 7 9 8 10; do want+="127.0.0.249 $(H $n)"$'\r\n\r\n'; done
  expect_hosts "after Start" "$want"
  python3 "$here/http_checks.py" "$names" wine "$case_dir/driver.exe"
  # Nor is a request for it matched: it comes back as it went.
  python3 - "$built_in_h4" <<'PY' || fail "a built-in name was matched"
import socket, sys
req = ("GET /x HTTP/1.1\r\nHost: %s\r\n\r\n" % sys.argv[1]).encode()
with socket.create_connection(("127.0.0.249", 80), timeout=5) as s:
    s.sendall(req)
    got = b""
    while len(got) < len(req):
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
sys.exit(0 if got == req else 1)
PY
  exit_and_check click
}

scenario_table_refused() {
  printf '; mine\r\nH2=mine.example.test\r\nH11=x.example.test\r\n' >"$case_dir/tovrendi.ini"
  start_program
  local box text='tovrendi.ini 第 3 行: 未知的键 H11\r\n本次使用内置的主机表, 文件中的设置均未采用'
  box=$(D box Tips 30000) || fail "no box for the settings file; instead: $(what_shows)"
  expect_eq "settings box" "$(field text "$box")" "$text"
  expect_eq "settings box icon" "$(field icon "$box")" "yes"
  D window "$TITLE" >/dev/null 2>&1 && fail "the window came before the settings box"
  D dismiss Tips
  for _ in $(seq 50); do
    box=$(D box Tips 0) || break
    [ "$(field text "$box")" != "$text" ] && break
    sleep 0.1
  done
  open_window
  D click "$TITLE" "网宿"
  sleep 0.2
  D click "$TITLE" "启动重定向"
  dismiss_box "done!" "$WANGSU_DONE" "none"
  expect_hosts "after Start with the built-in names" "$WANGSU_HOSTS"
  exit_and_check click
}

scenario_table_both_killed() {
  write_table one
  names=$work/names.one
  start_program
  open_window
  D click "$TITLE" "网宿"
  sleep 0.2
  D click "$TITLE" "启动重定向"
  dismiss_box "done!" "$(done_text 1 4 5 6 7 9 8 10)" "none"
  local g p
  g=$(guard_pid) || fail "no guard process"
  p=$(program_pid) || fail "no program process"
  kill -9 "$g" "$p"
  wait "$app_pid" 2>/dev/null || true
  grep -q "^127\.0\.0\.249 one-h1\.example\.test" "$hosts" || fail "no lines of the first table"
  # Started again with another table: the record of the last run says what it wrote.
  write_table two
  names=$work/names.two
  start_program
  local box
  box=$(D box Tips 30000) || fail "no repair box"
  expect_eq "repair box" "$(field text "$box")" "上次未正常退出,已恢复hosts文件"
  expect_hosts "after the repair" "$ORIGINAL"
  D dismiss Tips
  sleep 0.3
  open_window
  exit_and_check click "$ORIGINAL"
}

# measure=off beside the exe: About before Start says measuring is off and
# how to turn it on; serving answers the client's chunk, starts no race and
# no HTTPS count (the providers' connection count is read after the run).
scenario_measure_off() {
  printf 'measure=off\r\n' >"$case_dir/tovrendi.ini"
  start_program
  open_window
  D click "$TITLE" "关于"
  local box
  box=$(D box Tips 10000) || fail "no box from About; instead: $(what_shows)"
  [[ $(field text "$box") == *"measure=on"* ]] || fail "the box does not say how to turn it on: $(field text "$box")"
  D window "$DIALOG" >/dev/null 2>&1 && fail "About opened the check's dialog"
  D dismiss Tips
  D click "$TITLE" "启动重定向"
  dismiss_box "done!" "$BAISHAN_DONE" "none"
  python3 "$here/probe_checks.py" measure-off "$(H 1)" || fail "serving with measure=off"
  exit_and_check click "$PUT_BACK"
}

scenario_switch() {
  start_serving  # baishan
  # wangsu's Start on the same file, and baishan's: the models.
  local baishan_hosts=$ORIGINAL$'\r\n' n
  for n in 2 3 1 7 9 8 10; do baishan_hosts+="127.0.0.249 $(H $n)"$'\r\n\r\n'; done
  python3 "$here/switch_checks.py" refusals || fail "the refusals"
  expect_hosts "after the refusals" "$baishan_hosts"
  # H7 is redirected by both: each answer is one provider's 301, whole.
  python3 "$here/switch_checks.py" switch wangsu "$(H 7)" "$(H 6)" "$(H 2)" || fail "the switch to wangsu"
  expect_hosts "after the switch to wangsu" "$WANGSU_HOSTS"
  expect_eq "wangsu checked" "$(state_of 108 checked)" "1"
  expect_eq "baishan unchecked" "$(state_of 106 checked)" "0"
  for id in 105 106 107 108 109 110; do expect_eq "radio $id stays disabled" "$(state_of $id enabled)" "0"; done
  python3 "$here/switch_checks.py" switch baishan "$(H 7)" "$(H 2)" "$(H 6)" || fail "the switch back"
  expect_hosts "after the switch back" "$baishan_hosts"
  expect_eq "baishan checked again" "$(state_of 106 checked)" "1"
  exit_and_check click "$PUT_BACK"
}

scenario_switch_kill() {
  local round pid
  for round in $(seq 4); do
    printf '%s' "$ORIGINAL" >"$hosts"
    start_serving
    python3 "$here/switch_checks.py" keep-switching wangsu baishan >/dev/null 2>&1 &
    helper_pids+=($!)
    sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", 0.3 + (r % 200) / 100 }')"
    pid=$(program_pid) || fail "round $round: no program process"
    kill -9 "$pid"
    wait_hosts "$PUT_BACK" 2000 >/dev/null
    wait_guard_gone
    wait "$app_pid" 2>/dev/null || true
    [ ! -e "$hosts.tovrendi-journal" ] || fail "round $round: the journal outlived the repair"
  done
  echo "e2e [$scenario]: 4 rounds, each put back byte for byte"
}

case $scenario in
  flow) scenario_flow ;;
  port_taken) scenario_port_taken ;;
  unwritable) scenario_unwritable ;;
  close_box) scenario_close close ;;
  end_session) scenario_close end-session ;;
  kill9) scenario_kill9 ;;
  kill_random) scenario_kill_random ;;
  both_killed) scenario_both_killed ;;
  second_copy) scenario_second_copy ;;
  hard_link) scenario_hard_link ;;
  repair_wait) scenario_repair_wait ;;
  check_tip) scenario_check_tip ;;
  probe_race) scenario_probe_race ;;
  https_taken) scenario_https_taken ;;
  switch) scenario_switch ;;
  switch_kill) scenario_switch_kill ;;
  table_file) scenario_table_file ;;
  table_refused) scenario_table_refused ;;
  table_both_killed) scenario_table_both_killed ;;
  measure_off) scenario_measure_off ;;
  *) fail "unknown scenario" ;;
esac
echo "e2e [$scenario]: passed"
