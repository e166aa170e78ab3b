#!/usr/bin/env bash
# Measures what the injected page scripts cost a heavy page: a generated page with a 2 MB DOM is
# loaded N times (default 10) with all page scripts injected as the app injects them (the shell's
# page API scripts, `window.yarlConfig`, then src/inject/*.js in the app's order and frame scopes)
# and N times with none, alternating in the same run. Reported per mode: the median load time
# (navigation start to the end of the load event) and DOMContentLoaded time; with scripts, also
# the longest time the scripts took at document start and in their ready-time setup, each a task
# the page waits for.
# The targets: at most 5 % more load time (medians), and no such task over 50 ms.
#
#   scripts/bench-inject.sh [loads]
#
# Runs on a private display through tests/display-session.sh; needs gcc, pkg-config, the
# WebKitGTK development files and python3. Not part of the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${YARL_BENCH_INJECT_SESSION:-}" ]; then
  export YARL_BENCH_INJECT_SESSION=1
  exec "$root/tests/display-session.sh" "$0" "$@"
fi

loads=${1:-10}
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the page: about 2 MB of markup, links of every kind the routing looks at ---------------------
python3 - "$work/site" <<'EOF'
import os, sys
site = sys.argv[1]
os.makedirs(site, exist_ok=True)
rows = []
i = 0
size = 0
while size < 2 * 1024 * 1024:
    kind = i % 5
    if kind == 0:
        link = f'<a href="/chapter/{i}.html">Chapter {i}</a>'
    elif kind == 1:
        link = f'<a href="https://elsewhere.invalid/story/{i}" target="_blank">Story {i}</a>'
    elif kind == 2:
        link = f'<a href="/files/book-{i}.epub">Book {i}</a>'
    elif kind == 3:
        link = f'<a href="mailto:reader{i}@example.com">Reader {i}</a>'
    else:
        link = f'<a href="#note-{i}">Note {i}</a>'
    row = (f'<div class="row" id="row-{i}"><span class="n">{i}</span> {link} '
           f'<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod '
           f'tempor incididunt ut labore.</p><ul><li>one</li><li>two</li></ul></div>\n')
    rows.append(row)
    size += len(row)
    i += 1
with open(os.path.join(site, 'big.html'), 'w') as f:
    f.write('<!doctype html><html><head><meta charset="utf-8"><title>big</title>'
            '<style>.row{padding:2px}</style></head><body>\n')
    f.writelines(rows)
    f.write('</body></html>\n')
print(f'page: {size / 1048576:.2f} MiB of markup, {i} rows', file=sys.stderr)
EOF

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/big.html')" \
    2>/dev/null && break
  sleep 0.05
done

# ---- the scripts, in the app's order: "<frames> <file>" per line (main: main frame only) ---------
python3 - "$root" "http://127.0.0.1:$port/big.html" "$work" <<'EOF'
import json, os, sys
root, url, work = sys.argv[1:4]
config = json.load(open(os.path.join(root, 'config', 'yarl.json')))['windows'][0]
config['url'] = url
config.setdefault('title', None)
with open(os.path.join(work, 'config.js'), 'w') as f:
    f.write('window.yarlConfig = ' + json.dumps(config, separators=(',', ':'), ensure_ascii=False))
lines = []
shell_js = ['core', 'global_shortcut', 'http', 'notification', 'opener', 'shell', 'window_state']
for name in shell_js:
    path = os.path.join(root, 'src', 'shell', 'js', name + '.js')
    if os.path.exists(path):
        lines.append('main ' + path)
lines.append('all ' + os.path.join(work, 'config.js'))
order = [('routing_rules', 'all'), ('auth_rules', 'all'), ('frame_links', 'all'),
         ('inject_style', 'main'), ('find', 'main'), ('toast', 'main'), ('fullscreen', 'main'),
         ('navigation', 'main'), ('styles', 'main'), ('theme', 'main'), ('quillmere', 'main')]
if config.get('transparent_title_bar') and not config.get('hide_title_bar'):
    order.insert(10, ('title_bar_color', 'main'))
if not config.get('enable_find'):
    order = [entry for entry in order if entry[0] != 'find']
for name, frames in order:
    path = os.path.join(root, 'src', 'inject', name + '.js')
    if os.path.exists(path):
        lines.append(frames + ' ' + path)
with open(os.path.join(work, 'scripts.txt'), 'w') as f:
    f.write('\n'.join(lines) + '\n')
print('scripts: ' + ', '.join(os.path.basename(l.split(' ', 1)[1]) for l in lines), file=sys.stderr)
EOF

# ---- the loader ----------------------------------------------------------------------------------
cat >"$work/bench.c" <<'EOF'
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Marks around the injected scripts: the first runs before them, the last after them, at document
   start and in the ready-time listeners (listeners run in the order they were added). */
static const char *FIRST =
    "window.__benchStart = performance.now();"
    "document.addEventListener('DOMContentLoaded', () => { window.__benchReadyStart = performance.now(); });";
static const char *LAST =
    "window.__benchEnd = performance.now();"
    "document.addEventListener('DOMContentLoaded', () => { window.__benchReadyEnd = performance.now(); });";
static const char *MEASURE =
    "(() => { const n = performance.getEntriesByType('navigation')[0];"
    " return JSON.stringify({load: n.loadEventEnd, ready: n.domContentLoadedEventEnd,"
    " start: window.__benchEnd === undefined ? -1 : window.__benchEnd - window.__benchStart,"
    " setup: window.__benchReadyEnd === undefined ? -1 : window.__benchReadyEnd - window.__benchReadyStart,"
    " injected: typeof window.zoomIn === 'function',"
    " marks: (window.__benchMarks || []).map(([name, t], i, all) =>"
    "   [name, t - (i ? all[i - 1][1] : window.__benchStart)])}); })()";

static GMainLoop *loop;
static char *answer;

static void measured(GObject *view, GAsyncResult *result, gpointer data) {
  (void)data;
  GError *error = NULL;
  JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  answer = value ? jsc_value_to_string(value) : g_strdup(error->message);
  if (value) g_object_unref(value);
  g_clear_error(&error);
  g_main_loop_quit(loop);
}

static gboolean after_load(gpointer view) {
  webkit_web_view_evaluate_javascript(view, MEASURE, -1, NULL, NULL, NULL, measured, NULL);
  return G_SOURCE_REMOVE;
}

static void load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(300, after_load, view);
}

static void add(WebKitUserContentManager *manager, const char *source, gboolean all_frames) {
  WebKitUserScript *script = webkit_user_script_new(
      source, all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const char *url = argv[1], *list = argv[2];
  int loads = atoi(argv[3]);
  gtk_init(&argc, &argv);
  loop = g_main_loop_new(NULL, FALSE);
  WebKitWebContext *context = webkit_web_context_new_ephemeral();
  /* One warm-up load per mode, then the measured ones in pairs whose order alternates (with, none,
     none, with, ...), so that neither mode always comes first. */
  for (int i = 0; i < 2 * (loads + 1); ++i) {
    gboolean with_scripts = (i / 2) % 2 == 0 ? i % 2 == 0 : i % 2 == 1;
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    if (with_scripts) {
      add(manager, FIRST, FALSE);
      gchar *text = NULL;
      g_file_get_contents(list, &text, NULL, NULL);
      gchar **lines = g_strsplit(text, "\n", -1);
      for (gchar **line = lines; *line; ++line) {
        if (!**line) continue;
        gchar *path = strchr(*line, ' ') + 1;
        gchar *source = NULL;
        if (!g_file_get_contents(path, &source, NULL, NULL)) return 3;
        add(manager, source, g_str_has_prefix(*line, "all "));
        g_free(source);
        /* A mark after each script, for the share of each. */
        gchar *base = g_path_get_basename(path);
        gchar *mark = g_strdup_printf(
            "(window.__benchMarks = window.__benchMarks || []).push(['%s', performance.now()]);", base);
        add(manager, mark, FALSE);
        g_free(mark);
        g_free(base);
      }
      g_strfreev(lines);
      g_free(text);
      add(manager, LAST, FALSE);
    }
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, NULL));
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    g_main_loop_run(loop);
    printf("%s %s %s\n", with_scripts ? "with" : "none", i < 2 ? "warmup" : "measured", answer);
    fflush(stdout);
    g_free(answer);
    gtk_widget_destroy(window);
    g_object_unref(manager);
  }
  return 0;
}
EOF
gcc -O2 -o "$work/bench" "$work/bench.c" $(pkg-config --cflags --libs webkit2gtk-4.1)

"$work/bench" "http://127.0.0.1:$port/big.html" "$work/scripts.txt" "$loads" >"$work/results.txt"

python3 - "$work/results.txt" <<'EOF'
import json, statistics, sys
runs = {'with': [], 'none': []}
for line in open(sys.argv[1]):
    mode, phase, data = line.split(' ', 2)
    if phase == 'measured':
        runs[mode].append(json.loads(data))
if not all(r['injected'] for r in runs['with']) or any(r['injected'] for r in runs['none']):
    sys.exit('the scripts were not injected as intended')
median = lambda mode, key: statistics.median(r[key] for r in runs[mode])
load_with, load_none = median('with', 'load'), median('none', 'load')
ready_with, ready_none = median('with', 'ready'), median('none', 'ready')
start = max(r['start'] for r in runs['with'])
setup = max(r['setup'] for r in runs['with'])
added = (load_with / load_none - 1) * 100
print(f'loads per mode: {len(runs["none"])}')
for mode in ('none', 'with'):
    print(f'  {mode:4}: load ' + ' '.join(f'{r["load"]:.0f}' for r in runs[mode]) +
          (' | start ' + ' '.join(f'{r["start"]:.0f}' for r in runs[mode]) if mode == 'with' else ''))
print(f'load (median):             none {load_none:8.1f} ms   with scripts {load_with:8.1f} ms   {added:+.1f} %')
print(f'DOMContentLoaded (median): none {ready_none:8.1f} ms   with scripts {ready_with:8.1f} ms')
print(f'longest document-start run of the scripts: {start:.1f} ms; of their ready-time setup: {setup:.1f} ms')
shares = {}
for r in runs['with']:
    for name, took in r['marks']:
        shares.setdefault(name, []).append(took)
print('median time per script at document start (ms): ' +
      ', '.join(f'{name} {statistics.median(t):.1f}' for name, t in shares.items()))
ok = added <= 5 and start <= 50 and setup <= 50
print('within the targets (<= 5 %, no task over 50 ms)' if ok else 'OVER THE TARGETS')
sys.exit(0 if ok else 1)
EOF
