#!/usr/bin/env bash
# Measures start-up next to WebKitGTK's own MiniBrowser opening the same local page:
#   - the time from exec to the main window shown (mapped and viewable; the app keeps its main
#     window hidden until the first page load has finished, so for it this includes the load),
#   - the summed PSS of the UI process and everything it started (web and network processes)
#     5 s after the page's load event,
# each the median of N starts (default 10), every start with a fresh HOME and XDG directories.
# The target is at most 1.15 times MiniBrowser's figure on both.
#
#   scripts/bench-startup.sh [starts]
#
# Builds yarl-bench-startup (tests/startup/configs/bench-startup.json: the shipped configuration
# with its start URL on the page this script serves) in $BUILD_DIR (default: build), and runs on a
# private display through tests/display-session.sh. Not part of the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${YARL_BENCH_STARTUP_SESSION:-}" ]; then
  export YARL_BENCH_STARTUP_SESSION=1
  exec "$root/tests/display-session.sh" "$0" "$@"
fi

build=${BUILD_DIR:-$root/build}
starts=${1:-10}
port=47890  # the start URL of tests/startup/configs/bench-startup.json
settle=5    # seconds between the load event and the memory reading
limit=1.15
minibrowser=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
# libwebkit2gtk-4.1-0 ships MiniBrowser; scripts/setup.sh installs it with the engine.
[ -x "$minibrowser" ] || { echo "bench-startup: no MiniBrowser at $minibrowser" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
running=()
cleanup() {
  local pid
  for pid in "${running[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target yarl-bench-startup >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
app="$build/bin/yarl-bench-startup"
cd "$work"

# ---- the window probe ------------------------------------------------------------------------
# Polls the display every 2 ms and prints the wall-clock time at which a top-level window of the
# given process (by _NET_WM_PID) is first viewable. xdotool's --sync polls only twice a second.
cat >"$work/probe.c" <<'EOF'
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int ignore_errors(Display* d, XErrorEvent* e) { (void)d; (void)e; return 0; }

static int owned_by(Display* d, Window w, Atom pid_atom, unsigned long pid) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success)
    return 0;
  int ok = data && count == 1 && format == 32 && *(unsigned long*)data == pid;
  if (data) XFree(data);
  return ok;
}

/* The window manager reparents clients into frames: look a few levels down. */
static int shown(Display* d, Window w, Atom pid_atom, unsigned long pid, int depth) {
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  int found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable)
      continue;
    if (owned_by(d, children[i], pid_atom, pid))
      found = 1;
    else if (depth > 0)
      found = shown(d, children[i], pid_atom, pid, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: probe PID TIMEOUT-SECONDS\n");
    return 2;
  }
  unsigned long pid = strtoul(argv[1], NULL, 10);
  double timeout = atof(argv[2]);
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "probe: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  struct timespec start, now, pause = {0, 2000000};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (shown(d, DefaultRootWindow(d), pid_atom, pid, 2)) {
      struct timespec wall;
      clock_gettime(CLOCK_REALTIME, &wall);
      printf("%ld.%06ld\n", (long)wall.tv_sec, wall.tv_nsec / 1000);
      return 0;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 > timeout) return 1;
    nanosleep(&pause, NULL);
  }
}
EOF
cc -O2 -o "$work/probe" "$work/probe.c" -lX11
probe="$work/probe"

# ---- the page and its server -----------------------------------------------------------------
# A small library page: markup, a style sheet, a script and a few images. Its load event calls
# /loaded, which the server records with the time.
site="$work/site"
mkdir -p "$site"
cat >"$site/style.css" <<'EOF'
body { font: 16px/1.5 sans-serif; margin: 0; color: #222; background: #faf8f4; }
header { background: #3b2f2f; color: #fff; padding: 12px 24px; }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 1fr)); gap: 16px;
       padding: 24px; }
article { background: #fff; border-radius: 6px; padding: 12px; box-shadow: 0 1px 3px #0003; }
article img { width: 100%; height: auto; }
EOF
cat >"$site/app.js" <<'EOF'
document.addEventListener('DOMContentLoaded', () => {
  document.querySelectorAll('article').forEach((a, i) => { a.dataset.index = String(i); });
});
window.addEventListener('load', () => { fetch('/loaded', { cache: 'no-store' }); });
EOF
for c in 1 2 3 4; do
  cat >"$site/cover$c.svg" <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="200" height="300" viewBox="0 0 200 300">
  <rect width="200" height="300" fill="hsl($((c * 80)), 40%, 45%)"/>
  <text x="100" y="150" font-size="24" text-anchor="middle" fill="#fff">Volume $c</text>
</svg>
EOF
done
{
  echo '<!doctype html><html lang="en"><head><meta charset="utf-8">'
  echo '<title>Library</title><link rel="stylesheet" href="style.css"><script src="app.js"></script>'
  echo '</head><body><header><h1>The reading library</h1></header><main>'
  for i in $(seq 1 40); do
    echo "<article><img src=\"cover$((i % 4 + 1)).svg\" alt=\"\"><h2>Book $i</h2>"
    echo "<p>A short description of book $i, long enough to wrap over a few lines of the card.</p>"
    echo '</article>'
  done
  echo '</main></body></html>'
} >"$site/index.html"

mark="$work/loaded"
cat >"$work/server.py" <<'EOF'
import functools, http.server, os, sys, time
site, port, mark = sys.argv[1], int(sys.argv[2]), sys.argv[3]

class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/loaded'):
            now = time.time()
            with open(mark + '.tmp', 'w') as f:
                f.write('%.6f\n' % now)
            os.replace(mark + '.tmp', mark)
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(
    ('127.0.0.1', port), functools.partial(Handler, directory=site))
print('ready', flush=True)
server.serve_forever()
EOF
python3 "$work/server.py" "$site" "$port" "$mark" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
[ -s "$work/server.out" ] ||
  { echo "bench-startup: the server did not start on port $port" >&2; cat "$work/server.err" >&2; exit 1; }
curl -sf -o /dev/null "http://127.0.0.1:$port/" ||
  { echo "bench-startup: the page is not served" >&2; exit 1; }

# ---- one start -------------------------------------------------------------------------------

descendants() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$child"; done
}

pss_kib() {
  awk '/^Pss:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/smaps_rollup" \
    2>/dev/null || echo 0
}

stop_tree() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    local left=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && return 0
    sleep 0.05
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; done
}

# start NAME RUN COMMAND...: appends "shown-ms load-ms pss-kib" to $work/NAME.results and the
# last start's processes to $work/NAME.processes.
start() {
  local name=$1 run=$2
  shift 2
  local home="$work/home-$name-$run"
  mkdir -p "$home"/{config,data,cache,state,runtime}
  chmod 700 "$home/runtime"
  rm -f "$mark"
  local t0 pid shown loaded
  t0=$EPOCHREALTIME
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
    XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/runtime "$@" >"$work/$name-$run.log" 2>&1 &
  pid=$!
  running=("$pid")
  if ! shown=$("$probe" "$pid" 30); then
    echo "bench-startup: $name start $run showed no window within 30 s" >&2
    cat "$work/$name-$run.log" >&2
    exit 1
  fi
  for _ in $(seq 600); do [ -s "$mark" ] && break; sleep 0.05; done
  [ -s "$mark" ] || { echo "bench-startup: $name start $run never loaded the page" >&2; exit 1; }
  loaded=$(cat "$mark")
  # The reading is taken $settle s after the later of the load and the window showing.
  local wait_s
  wait_s=$(awk -v l="$loaded" -v s="$shown" -v n="$EPOCHREALTIME" -v d="$settle" \
    'BEGIN { t = (l > s ? l : s) + d - n; printf "%.3f", (t > 0 ? t : 0) }')
  sleep "$wait_s"
  local tree total=0 p kib
  mapfile -t tree < <(descendants "$pid")
  : >"$work/$name.processes"
  for p in "${tree[@]}"; do
    kib=$(pss_kib "$p")
    total=$((total + kib))
    printf '%s %s\n' "$(cat "/proc/$p/comm" 2>/dev/null || echo '?')" "$kib" >>"$work/$name.processes"
  done
  awk -v t0="$t0" -v s="$shown" -v l="$loaded" -v k="$total" \
    'BEGIN { printf "%.1f %.1f %d\n", (s - t0) * 1000, (l - t0) * 1000, k }' >>"$work/$name.results"
  running=("${tree[@]}")
  stop_tree "${tree[@]}"
  wait "$pid" 2>/dev/null || true
  running=()
  rm -rf "$home"
}

url="http://127.0.0.1:$port/"
run_app() { start app "$1" "$app"; }
run_mini() { start minibrowser "$1" "$minibrowser" "$url"; }

# One start of each first, not counted: it fills the file cache and starts the session's
# accessibility bus, which every later start then finds.
run_app 0
run_mini 0
rm -f "$work/app.results" "$work/minibrowser.results"
for run in $(seq 1 "$starts"); do
  # Alternate which goes first, so neither always runs right after the other.
  if [ $((run % 2)) = 1 ]; then run_app "$run"; run_mini "$run"; else run_mini "$run"; run_app "$run"; fi
  printf '.' >&2
done
echo >&2

median() {  # median COLUMN FILE
  awk -v c="$1" '{ print $c }' "$2" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

app_shown=$(median 1 "$work/app.results")
app_load=$(median 2 "$work/app.results")
app_pss=$(median 3 "$work/app.results")
mb_shown=$(median 1 "$work/minibrowser.results")
mb_load=$(median 2 "$work/minibrowser.results")
mb_pss=$(median 3 "$work/minibrowser.results")

echo "starts: $starts each, medians; page $url; PSS read ${settle} s after the load"
echo "per start (shown ms, load ms, PSS KiB):"
paste -d' ' <(sed 's/^/  app /' "$work/app.results") <(sed 's/^/  | minibrowser /' "$work/minibrowser.results")
echo "processes of the last start (PSS KiB):"
sed 's/^/  app         /' "$work/app.processes"
sed 's/^/  minibrowser /' "$work/minibrowser.processes"
echo
awk -v as="$app_shown" -v ms="$mb_shown" -v al="$app_load" -v ml="$mb_load" \
    -v ap="$app_pss" -v mp="$mb_pss" -v limit="$limit" 'BEGIN {
  printf "%-30s %12s %12s %7s\n", "", "app", "MiniBrowser", "ratio"
  printf "%-30s %9.0f ms %9.0f ms %7.2f\n", "exec to main window shown", as, ms, as / ms
  printf "%-30s %8.1f MiB %8.1f MiB %7.2f\n", "PSS of all processes", ap / 1024, mp / 1024, ap / mp
  printf "%-30s %9.0f ms %9.0f ms %7.2f   (not a target)\n", "exec to page load event", al, ml, al / ml
  ok = as / ms <= limit && ap / mp <= limit
  printf "target: both ratios at most %.2f\n", limit
  print ok ? "result: ok" : "result: FAILED"
  exit ok ? 0 : 1
}'
