#!/usr/bin/env bash
# The Wine prefix and X server the uninstaller's tests share.
#   wine-env.sh STATE start                     fresh prefix in STATE/prefix, Xvfb, wineboot
#   wine-env.sh STATE stop                      end Wine and the X server
#   wine-env.sh STATE run SECONDS PROGRAM ARGS  run a Windows program, bounded by SECONDS
#   wine-env.sh STATE exec SECONDS COMMAND ARGS run a host command (xdotool, import) in the same setting
set -euo pipefail
state=$1
command=$2
shift 2

export WINEPREFIX=$state/prefix
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: their installers would ask through a dialog nobody answers.
export WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$state/display" ] && DISPLAY=:$(cat "$state/display") && export DISPLAY

stop_all() {
  if [ -d "$WINEPREFIX" ]; then timeout 30 wineserver -k 2>/dev/null || true; fi
  if [ -f "$state/xvfb.pid" ]; then
    local pid
    pid=$(cat "$state/xvfb.pid")
    if [ "$(ps -o comm= -p "$pid" 2>/dev/null)" = Xvfb ]; then kill "$pid" 2>/dev/null || true; fi
    rm -f "$state/xvfb.pid"
  fi
  rm -f "$state/display"
}

case $command in
  start)
    mkdir -p "$state"
    stop_all
    unset DISPLAY
    rm -rf "$WINEPREFIX"
    # Xvfb picks a free display and writes its number to fd 3; it must not hold the test's output open.
    setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$state/display.new" \
      </dev/null >"$state/xvfb.log" 2>&1 &
    echo $! >"$state/xvfb.pid"
    for _ in $(seq 100); do
      [ -s "$state/display.new" ] && break
      sleep 0.1
    done
    [ -s "$state/display.new" ] || { echo "Xvfb did not start" >&2; cat "$state/xvfb.log" >&2; exit 1; }
    tr -d '\n' <"$state/display.new" >"$state/display"
    rm -f "$state/display.new"
    export DISPLAY=:$(cat "$state/display")
    echo "X server on $DISPLAY"
    timeout 180 wineboot -i </dev/null >"$state/wineboot.log" 2>&1 || { cat "$state/wineboot.log" >&2; exit 1; }
    timeout 60 wineserver -w
    [ -f "$WINEPREFIX/system.reg" ] || { echo "no Wine prefix made" >&2; exit 1; }
    # One server for the whole run, and Wine's own services and desktop process started now, with
    # no test's output inherited: a test must not wait for them to close it.
    setsid wineserver -p </dev/null >>"$state/wineboot.log" 2>&1
    # Without a window manager, Wine draws the frames and captions of its windows itself.
    timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f \
      </dev/null >>"$state/wineboot.log" 2>&1
    echo "Wine prefix ready: $WINEPREFIX"
    ;;
  stop)
    stop_all
    ;;
  run)
    seconds=$1
    shift
    exec timeout -k 5 "$seconds" wine "$@"
    ;;
  exec)
    seconds=$1
    shift
    exec timeout -k 5 "$seconds" "$@"
    ;;
  *)
    echo "usage: wine-env.sh STATE start|stop|run SECONDS PROGRAM ARGS|exec SECONDS COMMAND ARGS" >&2
    exit 2
    ;;
esac
