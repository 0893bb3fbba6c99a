#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine64: CTest's emulator for the tests and for
# test discovery. Usage: wine-run.sh STATE_DIR PROGRAM.exe [ARGUMENTS...]
#
# STATE_DIR (one per build directory) holds the wine prefix. The first caller creates it, under a
# lock so that parallel tests wait for it rather than build it twice. Every caller makes sure the
# prefix's wineserver runs and its session (services, plug and play) is booted with its output on
# /dev/null: a session process started by a test would inherit the test's stdout and keep CTest
# reading it long after the test ended. The server stays up for a minute after its last program so
# that the next test starts in milliseconds; `wine-run.sh STATE_DIR --stop` ends it at once.
set -euo pipefail

state_dir=$1
shift

export WINEPREFIX="$state_dir/prefix"
export WINEARCH=win64
export WINELOADER=/usr/lib/wine/wine64
export WINESERVER=/usr/lib/wine/wineserver64
export WINEDEBUG=${WINEDEBUG:--all}
# No menu entries, desktop files or MIME types in the user's home, and no .NET or HTML engines
# to install into the prefix.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="

if [[ ${1:-} == --stop ]]; then
  [[ -d $WINEPREFIX ]] && "$WINESERVER" -k 2>/dev/null || true
  exit 0
fi

# The service managers running in this prefix's session.
service_managers() {
  local count=0 pid
  for pid in $(pgrep -x services.exe); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      count=$((count + 1))
    fi
  done
  echo "$count"
}

# Boots the session of a server just started (wineboot's OPTION: --init makes the prefix). When
# the machine is busy, wine's boot can give up waiting 30 s for the service manager it started and
# start a second one; a session with two never gets its plug-and-play devices (wine's own HID
# devices do not come up). Such a session is ended and booted again.
boot() {
  local option=$1 attempt
  for attempt in 1 2 3; do
    "$WINELOADER" wineboot $option >/dev/null 2>&1 9>&-
    if (($(service_managers) == 1)); then
      return 0
    fi
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    "$WINESERVER" -p60 >/dev/null 2>&1 9>&-
    option=  # the prefix exists now
  done
  echo "wine-run.sh: the session of $WINEPREFIX did not start one service manager" >&2
  return 1
}

mkdir -p "$state_dir"
{
  flock 9
  if [[ ! -f $state_dir/prefix-ready ]]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
  fi
  # Exit status 2: this prefix's server already runs, and so does its session.
  status=0
  "$WINESERVER" -p60 >/dev/null 2>&1 9>&- || status=$?
  if ((status == 0)); then
    if [[ -f $state_dir/prefix-ready ]]; then
      boot "" || exit 1
    else
      boot --init || exit 1
      touch "$state_dir/prefix-ready"
    fi
  elif ((status != 2)); then
    echo "wine-run.sh: cannot start the wineserver of $WINEPREFIX" >&2
    exit 1
  fi
} 9>"$state_dir/lock"

exec "$WINELOADER" "$@"
