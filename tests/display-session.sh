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
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
# The waits below only stop a session that hangs: on a loaded machine a start takes a while.
for _ in $(seq 600); do [ -s "$dir/display" ] && break; sleep 0.05; done
[ -s "$dir/display" ] || { echo "display-session: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$dir/display")"
unset WAYLAND_DISPLAY
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# No accessibility bus: a registry that GTK starts for a short test program can come up after the
# session bus has gone, linger, and hold ctest's output open until its timeout.
export NO_AT_BRIDGE=1
if [ -z "${YARL_NO_WM:-}" ]; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  # Managed once the window manager names itself on the root window: a window mapped before
  # that would be shown without it.
  for _ in $(seq 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
fi
set +e
"$@"
rc=$?
exit $rc
