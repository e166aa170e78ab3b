#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) managed by openbox, inside a private session bus, so
# that windows show, hide, focus and go fullscreen as on a desktop and nothing leaks between tests.
# Usage: display-session.sh [--private-network] <program> [args...]
# --private-network: in a network namespace of its own, with only a loopback, where the ports
# compiled into whole-app test builds are free however many runs there are at once.
set -euo pipefail
case "${1:-}" in
  --private-network)
    shift
    own=()
    # A user without the right to make one makes it in a user namespace of its own.
    if [ "$(id -u)" -ne 0 ]; then own=(--user --map-root-user); fi
    exec unshare "${own[@]}" --net -- "$0" --in-private-network "$@"
    ;;
  --in-private-network)  # this script itself, inside the new namespace
    shift
    ip link set lo up
    # Name lookups that ask only for address families in use (AI_ADDRCONFIG, as GLib's resolver
    # does) ignore the loopback address: one more address makes IPv4 count as configured.
    ip addr add 10.213.0.1/32 dev lo
    ;;
esac
if [ -z "${YARL_IN_SESSION:-}" ]; then
  export YARL_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
dir=$(mktemp -d)
cleanup() {
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
running() { kill -0 "$1" 2>/dev/null; }
show_logs() {
  for log in "$@"; do [ -s "$log" ] && tail -n 20 "$log" | sed "s/^/  /" >&2; done
  return 0
}
fail() {
  echo "display-session: $1; the program was not run" >&2
  shift
  show_logs "$@"
  exit 1
}

# No reset when the last client leaves: a server that resets while openbox connects (after a
# short-lived client such as the xprop below) drops openbox's connection, and openbox exits with
# "Failed to open the display". Each session has a server of its own, so nothing carries over.
Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
# Each wait below is bounded, with room for a loaded machine, where a start takes a while.
deadline=$((SECONDS + 60))
until [ -s "$dir/display" ]; do
  running "$xvfb" || fail "Xvfb exited before it opened a display" "$dir/xvfb.log"
  [ "$SECONDS" -lt "$deadline" ] || fail "Xvfb opened no display within 60 s" "$dir/xvfb.log"
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$dir/display")"
unset WAYLAND_DISPLAY
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# No accessibility bus: a registry that GTK starts for a short test program can come up after the
# session bus has gone, linger, and hold ctest's output open until its timeout.
export NO_AT_BRIDGE=1

# The display is managed once the window manager's own window is named on the root window and
# names itself (as the window-manager hints ask). A name that an openbox which has gone left on
# the root window names a window that no longer exists, so it does not count.
xprop_of() {
  local rc=0
  timeout -k 2 10 xprop "$@" 2>/dev/null || rc=$?
  [ "$rc" -lt 124 ] || echo "xprop $*: no answer from the X server within 10 s" >>"$dir/waits.log"
  return "$rc"
}
managed() {
  local root id
  root=$(xprop_of -root _NET_SUPPORTING_WM_CHECK) || return 1
  [[ $root =~ window\ id\ \#\ (0x[0-9a-fA-F]+) ]] || return 1
  id=${BASH_REMATCH[1]}
  [[ $(xprop_of -id "$id" _NET_SUPPORTING_WM_CHECK) == *"window id # $id"* ]]
}

if [ -z "${YARL_NO_WM:-}" ]; then
  # A test that needs the window manager must not run without it: openbox is started again when
  # it exits before it manages the display, a few times, and the session fails if it never does.
  starts=5
  deadline=$((SECONDS + 120))
  for ((start = 1; ; start++)); do
    openbox --sm-disable >/dev/null 2>>"$dir/openbox.log" &
    wm=$!
    # A window mapped before the display is managed would be shown without the window manager.
    until managed; do
      running "$wm" || break
      running "$xvfb" || fail "Xvfb exited before openbox managed the display" \
        "$dir/xvfb.log" "$dir/openbox.log"
      [ "$SECONDS" -lt "$deadline" ] || fail "openbox did not manage the display within 120 s" \
        "$dir/waits.log" "$dir/openbox.log" "$dir/xvfb.log"
      sleep 0.05
    done
    running "$wm" && break
    wait "$wm" 2>/dev/null || true
    wm=
    [ "$start" -lt "$starts" ] ||
      fail "no window manager: openbox exited $starts times before it managed the display" \
        "$dir/openbox.log" "$dir/xvfb.log"
    echo "display-session: openbox exited before it managed the display; starting it again" >&2
  done
fi
set +e
"$@"
rc=$?
if [ -n "${wm:-}" ] && ! running "$wm"; then
  echo "display-session: openbox exited while the program ran" >&2
  show_logs "$dir/openbox.log"
fi
exit $rc
