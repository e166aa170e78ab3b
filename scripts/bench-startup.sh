#!/usr/bin/env bash
# Measures start-up next to WebKitGTK's own MiniBrowser and Chromium's app mode (--app) opening
# the same local page:
#   - the time from exec to the main window shown (mapped and viewable). The app keeps its main
#     window hidden until the first page load has finished, so for it this includes the load;
#   - the time from exec to the page painted in the window: the page's own background read back
#     from the window's pixels (XGetImage), which is what the user first sees of the page;
#   - the summed PSS of the UI process and everything it started (network and web processes),
#     5 s after the page's load event;
# each the median of N starts of each program (default 10), every start with a fresh HOME and
# XDG directories. The targets: the page painted no later than 0.6 times MiniBrowser's figure
# and 1.0 times Chromium's (0.85 is the aim); PSS at most 0.85 times MiniBrowser's.
#
# Every program starts as a user starts it: without the variables the tests' display session
# sets for its own programs (WEBKIT_DISABLE_DMABUF_RENDERER, NO_AT_BRIDGE), so each engine picks
# its renderer and accessibility bridge itself.
#
# Chromium is Debian's `chromium`, installed here when it is missing (not by scripts/setup.sh:
# only this benchmark needs it); CHROMIUM= (empty) leaves it out.
#
#   scripts/bench-startup.sh [starts]
#
# Builds yarl-bench-startup (tests/startup/configs/bench-startup.json: the shipped configuration
# with its start URL on the page served here) in $BUILD_DIR (default: build) and runs on a
# private display through tests/display-session.sh. Not part of the test suite. Besides the two
# figures it prints, for reading them, when each program asked for the page and saw its load
# event, and two memory figures that other programs on the machine do not move (see below).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${YARL_BENCH_STARTUP_SESSION:-}" ]; then
  export YARL_BENCH_STARTUP_SESSION=1
  exec "$root/tests/display-session.sh" "$0" "$@"
fi

build=${BUILD_DIR:-$root/build}
starts=${1:-10}
port=47890  # the start URL of tests/startup/configs/bench-startup.json
url="http://127.0.0.1:$port/"
settle=5    # seconds from the load event to the memory reading
pss_limit=0.85
# libwebkit2gtk-4.1-0, which scripts/setup.sh installs with the engine's -dev package, ships it.
minibrowser=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
[ -x "$minibrowser" ] || { echo "bench-startup: no MiniBrowser at $minibrowser" >&2; exit 1; }
paint_limit_minibrowser=0.6
paint_limit_chromium=1.0
paint_aim_chromium=0.85
chromium=${CHROMIUM-/usr/bin/chromium}
if [ -n "$chromium" ] && [ ! -x "$chromium" ]; then
  echo "bench-startup: installing Debian's chromium for the comparison" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends chromium >/dev/null ||
    { echo "bench-startup: chromium could not be installed" >&2; exit 1; }
fi

work=$(mktemp -d)
server_pid=
running=()
cleanup() {
  local rc=$? pid
  for pid in "${running[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target yarl-bench-startup >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
app="$build/bin/yarl-bench-startup"
cd "$work"

# ---- two small measuring programs -------------------------------------------------------------
# measure window PID TIMEOUT: polls the display every 2 ms and prints the wall-clock time at which
#   a top-level window of process PID (by _NET_WM_PID) is first viewable; xdotool's --sync polls
#   only twice a second. Fails when the process ends first or the time runs out.
# measure paint PID RRGGBB TIMEOUT: the same for the first moment the window's pixel in its left
#   margin, halfway down, has the page's background colour.
# measure resident PID...: the number of distinct physical pages (in KiB) that the processes map.
#   PSS splits each shared page among all processes on the machine that map it, so other programs
#   of the same engine running at the time (other developers' tests, on a shared machine) lower
#   it; USS counts pages that only one process maps, which moves the same way. The distinct pages
#   of the measured tree do not depend on outsiders. Frame numbers in /proc/PID/pagemap need root.
cat >"$work/measure.c" <<'EOF'
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/* The window manager reparents clients into frames: look a few levels down. The viewable window
   of the process, or 0. */
static Window shown(Display* d, Window w, Atom pid_atom, unsigned long pid, int depth) {
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable)
      continue;
    if (owned_by(d, children[i], pid_atom, pid))
      found = children[i];
    else if (depth > 0)
      found = shown(d, children[i], pid_atom, pid, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

static void print_now(void) {
  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  printf("%ld.%06ld\n", (long)wall.tv_sec, wall.tv_nsec / 1000);
}

/* Whether the pixel at (x, y) of the window has the colour rgb (0xRRGGBB). */
static int painted(Display* d, Window w, int x, int y, unsigned long rgb) {
  XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return (pixel & 0xffffff) == rgb;
}

/* Polls every 2 ms until a window of the process is viewable and, when `paint` is set, shows the
   page's background colour `rgb` at a point of its left margin, halfway down; prints when. */
static int wait_for(unsigned long pid, int paint, unsigned long rgb, double timeout) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "measure: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  struct timespec start, now, pause = {0, 2000000};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    Window w = shown(d, DefaultRootWindow(d), pid_atom, pid, 2);
    XWindowAttributes attributes;
    if (w && (!paint || (XGetWindowAttributes(d, w, &attributes) && attributes.width > 16 &&
                         painted(d, w, 8, attributes.height / 2, rgb)))) {
      print_now();
      return 0;
    }
    if (kill((pid_t)pid, 0) != 0) return 1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 > timeout) return 1;
    nanosleep(&pause, NULL);
  }
}

static uint64_t* frames;
static size_t count, capacity;

static void add(uint64_t frame) {
  if (count == capacity) {
    capacity = capacity ? capacity * 2 : 65536;
    frames = realloc(frames, capacity * sizeof *frames);
    if (!frames) exit(2);
  }
  frames[count++] = frame;
}

static int compare(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

/* Adds the frames of the present pages of every mapping that has resident pages. */
static void scan(const char* pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/smaps", pid);
  FILE* smaps = fopen(path, "r");
  snprintf(path, sizeof path, "/proc/%s/pagemap", pid);
  FILE* pagemap = fopen(path, "rb");
  if (smaps && pagemap) {
    char line[512];
    unsigned long start = 0, end = 0, rss;
    static uint64_t entries[4096];
    while (fgets(line, sizeof line, smaps)) {
      unsigned long a, b;
      char* dash = strchr(line, '-');
      char* space = strchr(line, ' ');
      if (dash && space && dash < space && sscanf(line, "%lx-%lx ", &a, &b) == 2) {
        start = a / 4096;
        end = b / 4096;
      } else if (sscanf(line, "Rss: %lu kB", &rss) == 1 && rss > 0) {
        for (unsigned long page = start; page < end;) {
          size_t want = end - page < 4096 ? end - page : 4096;
          if (fseek(pagemap, (long)(page * 8), SEEK_SET) != 0) break;
          size_t got = fread(entries, 8, want, pagemap);
          for (size_t i = 0; i < got; ++i)
            if (entries[i] >> 63) add(entries[i] & ((UINT64_C(1) << 55) - 1));
          if (got < want) break;
          page += got;
        }
      }
    }
  }
  if (smaps) fclose(smaps);
  if (pagemap) fclose(pagemap);
}

static int resident(int n, char** pids) {
  for (int i = 0; i < n; ++i) scan(pids[i]);
  qsort(frames, count, sizeof *frames, compare);
  size_t distinct = 0, zero = 0;
  for (size_t i = 0; i < count; ++i) {
    if (frames[i] == 0) ++zero;
    if (i == 0 || frames[i] != frames[i - 1]) ++distinct;
  }
  if (count > 0 && zero == count) {
    fprintf(stderr, "measure: the frame numbers are hidden (not root?)\n");
    return 1;
  }
  printf("%zu\n", distinct * 4);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "window") == 0)
    return wait_for(strtoul(argv[2], NULL, 10), 0, 0, atof(argv[3]));
  if (argc == 5 && strcmp(argv[1], "paint") == 0)
    return wait_for(strtoul(argv[2], NULL, 10), 1, strtoul(argv[3], NULL, 16), atof(argv[4]));
  if (argc >= 3 && strcmp(argv[1], "resident") == 0) return resident(argc - 2, argv + 2);
  fprintf(stderr, "usage: measure window PID TIMEOUT-SECONDS | measure paint PID RRGGBB "
                  "TIMEOUT-SECONDS | measure resident PID...\n");
  return 2;
}
EOF
cc -O2 -Wall -Wextra -o "$work/measure" "$work/measure.c" -lX11
measure="$work/measure"

# ---- the page and its server ------------------------------------------------------------------
# A small library page: markup, a style sheet, a script and a few images. The server writes the
# time of the request for the page to $requested_at, and that of the call to /loaded, which the
# page makes from its load event, to $loaded_at.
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
  echo '<title>Library</title><link rel="stylesheet" href="style.css">'
  echo '<script src="app.js"></script>'
  echo '</head><body><header><h1>The reading library</h1></header><main>'
  for i in $(seq 1 40); do
    echo "<article><img src=\"cover$((i % 4 + 1)).svg\" alt=\"\"><h2>Book $i</h2>"
    echo "<p>A short description of book $i, long enough to wrap over a few lines of the card.</p>"
    echo '</article>'
  done
  echo '</main></body></html>'
} >"$site/index.html"

requested_at="$work/requested-at"
loaded_at="$work/loaded-at"
cat >"$work/server.py" <<'EOF'
import functools, http.server, os, sys, time
site, port, requested_at, loaded_at = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def record(path, now):
    with open(path + '.tmp', 'w') as f:
        f.write('%.6f\n' % now)
    os.replace(path + '.tmp', path)

class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        now = time.time()
        if self.path == '/':
            record(requested_at, now)
        if self.path == '/loaded':
            record(loaded_at, now)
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
python3 "$work/server.py" "$site" "$port" "$requested_at" "$loaded_at" \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
[ -s "$work/server.out" ] || {
  echo "bench-startup: the page server did not start on port $port" >&2
  cat "$work/server.err" >&2
  exit 1
}

# ---- one start --------------------------------------------------------------------------------

descendants() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$child"; done
}

memory_kib() {  # memory_kib PID: "PSS USS" in KiB
  awk '/^Pss:/ { pss = $2 } /^Private_(Clean|Dirty):/ { uss += $2 }
    END { printf "%d %d\n", pss, uss }' "/proc/$1/smaps_rollup" 2>/dev/null || echo "0 0"
}

# engine_processes_outside PID...: how many of the engine's processes on the machine are not these.
engine_processes_outside() {
  ps -e -o pid=,comm= | awk -v ours=" $* " '$2 ~ /^WebKit/ && index(ours, " " $1 " ") == 0 { n++ }
    END { print n + 0 }'
}

stop_tree() {
  local pid left
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    left=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && return 0
    sleep 0.05
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; done
}

# Columns of $work/NAME.results, one line a start: times in ms from exec, memory in KiB; the last
# one counts the engine processes of other programs on the machine at the memory reading.
c_shown=1 c_pss=2 c_uss=3 c_distinct=4 c_requested=5 c_loaded=6 c_painted=7 columns=8
background=faf8f4  # the page's, in style.css

# What the display session and this script set for themselves, which no user's program has.
session_only=(-u WEBKIT_DISABLE_DMABUF_RENDERER -u NO_AT_BRIDGE -u YARL_IN_SESSION
  -u YARL_BENCH_STARTUP_SESSION)

# start NAME RUN COMMAND...: one start, appended to $work/NAME.results; the memory of each of its
# processes goes to $work/NAME.processes.
start() {
  local name=$1 run=$2
  shift 2
  local home="$work/home-$name-$run"
  mkdir -p "$home"/{config,data,cache,state,runtime}
  chmod 700 "$home/runtime"
  rm -f "$requested_at" "$loaded_at"
  local t0 pid shown painted loaded requested
  t0=$EPOCHREALTIME
  env "${session_only[@]}" HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" \
    XDG_RUNTIME_DIR="$home/runtime" "$@" >"$work/$name-$run.log" 2>&1 &
  pid=$!
  running=("$pid")
  if ! shown=$("$measure" window "$pid" 30); then
    echo "bench-startup: $name (start $run) showed no window" >&2
    cat "$work/$name-$run.log" >&2
    exit 1
  fi
  if ! painted=$("$measure" paint "$pid" "$background" 30); then
    echo "bench-startup: $name (start $run) never painted the page" >&2
    exit 1
  fi
  for _ in $(seq 600); do [ -s "$loaded_at" ] && break; sleep 0.05; done
  if [ ! -s "$loaded_at" ]; then
    echo "bench-startup: $name (start $run) did not load the page" >&2
    exit 1
  fi
  loaded=$(cat "$loaded_at")
  requested=$(cat "$requested_at")
  # The reading comes $settle s after the later of the load event and the window showing.
  sleep "$(awk -v l="$loaded" -v s="$shown" -v n="$EPOCHREALTIME" -v d="$settle" \
    'BEGIN { t = (l > s ? l : s) + d - n; printf "%.3f", (t > 0 ? t : 0) }')"
  local tree p kib pss=0 uss=0 distinct others
  mapfile -t tree < <(descendants "$pid")
  running=("${tree[@]}")
  : >"$work/$name.processes"
  for p in "${tree[@]}"; do
    read -r -a kib < <(memory_kib "$p")
    pss=$((pss + kib[0]))
    uss=$((uss + kib[1]))
    echo "$(cat "/proc/$p/comm" 2>/dev/null || echo '?') ${kib[0]} ${kib[1]}" \
      >>"$work/$name.processes"
  done
  distinct=$("$measure" resident "${tree[@]}")
  others=$(engine_processes_outside "${tree[@]}")
  awk -v t0="$t0" -v s="$shown" -v p="$pss" -v u="$uss" -v n="$distinct" -v r="$requested" \
    -v l="$loaded" -v g="$painted" -v o="$others" 'BEGIN {
      printf "%.1f %d %d %d %.1f %.1f %.1f %d\n", (s - t0) * 1000, p, u, n, (r - t0) * 1000,
        (l - t0) * 1000, (g - t0) * 1000, o
    }' >>"$work/$name.results"
  stop_tree "${tree[@]}"
  wait "$pid" 2>/dev/null || true
  running=()
  rm -rf "$home"
}

# GStreamer's plug-in registry is a cache of what is installed, not state of either program: one
# file for all starts, filled by the first. With a fresh one each time MiniBrowser, which starts
# GStreamer before it opens its window, would scan every plug-in on every start.
export GST_REGISTRY="$work/gstreamer-registry.bin"
run_app() { start app "$1" "$app"; }
run_minibrowser() { start minibrowser "$1" "$minibrowser" "$url"; }
# Chromium's sandbox refuses to run as root; its first-run and keyring prompts are kept away.
chromium_flags=(--no-first-run --no-default-browser-check --password-store=basic
  --disable-features=Translate "--app=$url")
[ "$(id -u)" -eq 0 ] && chromium_flags=(--no-sandbox "${chromium_flags[@]}")
run_chromium() {
  start chromium "$1" "$chromium" "--user-data-dir=$work/chromium-$1" "${chromium_flags[@]}"
  rm -rf "$work/chromium-$1"
}
programs=(app minibrowser)
[ -n "$chromium" ] && programs+=(chromium)

# One start of each first, not counted: it fills the file cache and the plug-in registry, and
# starts the session's accessibility bus, which every later start then finds running.
for p in "${programs[@]}"; do "run_$p" 0; done
for p in "${programs[@]}"; do rm -f "$work/$p.results"; done
for run in $(seq 1 "$starts"); do
  # Rotate which goes first, so that none always follows the same one.
  n=${#programs[@]}
  for i in $(seq 0 $((n - 1))); do "run_${programs[$(((run + i) % n))]}" "$run"; done
  printf '.' >&2
done
echo >&2

# ---- report -----------------------------------------------------------------------------------

median() {  # median COLUMN FILE
  awk -v c="$1" '{ print $c }' "$2" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The starts of one round ran seconds apart: on a machine whose load changes during the run, the
# median of their ratios is steadier than the ratio of the medians.
paired() {  # paired COLUMN OTHER: the median over the rounds of app / OTHER
  paste -d' ' "$work/app.results" "$work/$2.results" |
    awk -v c="$1" -v w="$columns" '{ print $c / $(c + w) }' >"$work/paired"
  median 1 "$work/paired"
}
label() {
  case $1 in app) echo app ;; minibrowser) echo MiniBrowser ;; chromium) echo "Chromium app" ;; esac
}
# The time from the load event to the window shown, and from shown to painted.
for name in "${programs[@]}"; do
  awk -v s="$c_shown" -v l="$c_loaded" '{ print $s - $l }' "$work/$name.results" \
    >"$work/$name.reveal"
  awk -v s="$c_shown" -v g="$c_painted" '{ print $g - $s }' "$work/$name.results" \
    >"$work/$name.paint"
done

echo "$starts starts of each, rotating; page $url; memory read $settle s after the load event"
render_nodes=$(ls -d /dev/dri/renderD* 2>/dev/null | tr '\n' ' ' || true)
echo "DRM render nodes: ${render_nodes:-none}"
echo
printf '%-13s %3s %8s %8s %8s %8s %8s %8s %8s %6s\n' start "#" shown painted request loaded \
  PSS USS distinct others
printf '%-13s %3s %8s %8s %8s %8s %8s %8s %8s %6s\n' "" "" ms ms ms ms MiB MiB MiB ""
for name in "${programs[@]}"; do
  awk -v who="$(label "$name")" '{ printf "%-13s %3d %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %6d\n",
      who, NR, $1, $7, $5, $6, $2 / 1024, $3 / 1024, $4 / 1024, $8 }' "$work/$name.results"
done
echo "(others: engine processes of other programs on the machine at the memory reading)"
echo
echo "memory by process, last start (PSS and USS, MiB):"
for name in "${programs[@]}"; do
  awk -v who="$(label "$name")" '{ printf "  %-13s %-16s %7.1f %7.1f\n", who, $1, $2 / 1024,
      $3 / 1024 }' "$work/$name.processes"
done
echo

row() {  # row LABEL COLUMN UNIT: the medians, then app / each other program
  local name line unit=$3
  line=$(printf '%-28s' "$1")
  for name in "${programs[@]}"; do
    line+=$(awk -v v="$(median "$2" "$work/$name.results")" -v unit="$unit" 'BEGIN {
      if (unit == "MiB") printf " %9.1f %-3s", v / 1024, unit; else printf " %9.0f %-3s", v, unit }')
  done
  for name in "${programs[@]:1}"; do
    line+=$(awk -v a="$(median "$2" "$work/app.results")" -v m="$(median "$2" "$work/$name.results")" \
      'BEGIN { printf " %7.2f", a / m }')
  done
  echo "$line"
}
header=$(printf '%-28s' "median of $starts")
for name in "${programs[@]}"; do header+=$(printf ' %13s' "$(label "$name")"); done
for name in "${programs[@]:1}"; do header+=$(printf ' %7s' "/${name:0:4}"); done
echo "$header"
row "exec to main window shown" "$c_shown" ms
row "exec to page painted" "$c_painted" ms
row "PSS, all processes" "$c_pss" MiB
echo "  for reading them:"
row "exec to page requested" "$c_requested" ms
row "exec to page load event" "$c_loaded" ms
line=$(printf '%-28s' "load event to window shown")
for name in "${programs[@]}"; do line+=$(printf ' %9.0f ms ' "$(median 1 "$work/$name.reveal")"); done
echo "$line"
line=$(printf '%-28s' "window shown to painted")
for name in "${programs[@]}"; do line+=$(printf ' %9.0f ms ' "$(median 1 "$work/$name.paint")"); done
echo "$line"
row "USS, all processes" "$c_uss" MiB
row "distinct resident pages" "$c_distinct" MiB
for name in "${programs[@]:1}"; do
  printf 'median of the ratios within a round, app / %s: shown %.2f, painted %.2f, PSS %.2f\n' \
    "$(label "$name")" "$(paired "$c_shown" "$name")" "$(paired "$c_painted" "$name")" \
    "$(paired "$c_pss" "$name")"
done
echo

ratio() {  # ratio COLUMN OTHER: of the medians, app / OTHER
  awk -v a="$(median "$1" "$work/app.results")" -v m="$(median "$1" "$work/$2.results")" \
    'BEGIN { print a / m }'
}
verdict() {  # verdict WHAT RATIO LIMIT [AIM]
  awk -v w="$1" -v r="$2" -v l="$3" -v a="${4:-}" 'BEGIN {
    aim = a == "" ? "" : sprintf(", aim %.2f", a)
    printf "  %-34s %.2f (at most %.2f%s): %s\n", w, r, l, aim, r <= l ? "met" : "NOT met"
    exit !(r <= l) }'
}
echo "targets (ratios of the medians):"
ok=0
verdict "page painted / MiniBrowser" "$(ratio "$c_painted" minibrowser)" \
  "$paint_limit_minibrowser" || ok=1
if [ -n "$chromium" ]; then
  verdict "page painted / Chromium app" "$(ratio "$c_painted" chromium)" \
    "$paint_limit_chromium" "$paint_aim_chromium" || ok=1
fi
verdict "PSS / MiniBrowser" "$(ratio "$c_pss" minibrowser)" "$pss_limit" || ok=1
[ "$ok" = 0 ] && echo "result: ok" || echo "result: FAILED"
exit "$ok"
