# Sourced by the scripts: a Wine prefix of the project's own, set up so that
# tests run unattended. Callers may set WINEPREFIX before sourcing.
: "${WINEPREFIX:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/wineprefix}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono/Gecko install dialogs
# Wine's ANSI code page follows the locale: 936 (GBK) needs zh_CN.
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8

wine_prefix_ready() {
  if [ ! -f "$WINEPREFIX/.tovrendi-ready" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 </dev/null || true
    wineserver -w
    # A crash must fail the test, not wait behind a dialog; without a window
    # manager, every hidden window would otherwise stall about 2 s.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 </dev/null
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 </dev/null
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d Y /f >/dev/null 2>&1 </dev/null
    wineserver -w
    touch "$WINEPREFIX/.tovrendi-ready"
  fi
}

# Keeps one wineserver up for the whole run and starts Wine's background
# services now, detached from any pipe: a service started by the first test
# would inherit ctest's output pipe and hold it open until the time-out.
wine_warm_up() {
  wineserver -p >/dev/null 2>&1 </dev/null || true
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
}
