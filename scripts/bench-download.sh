#!/usr/bin/env bash
# Measures the page download road on a large file: the growth of the resident memory of the
# downloading process (the body must be streamed, never held: the limit is 32 MiB) and its
# throughput next to `curl -o` fetching the same file from the same local server.
#
#   scripts/bench-download.sh [size-in-bytes]     (default: 1 GiB)
#
# Builds a small benchmark program from the download sources and the test server, against the
# shell libraries of the build in $BUILD_DIR (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
size=${1:-1073741824}
limit_mib=32

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target yarl_shell yarl_core >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }

cat >"$work/bench.cpp" <<'EOF'
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/download.hpp"
#include "support/http_server.hpp"

// The program embeds no app configuration, and never opens a window.
namespace embedded {
std::string_view yarl_json() { return "{}"; }
}  // namespace embedded

static long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) {
    test::HttpServer server;
    test::HttpResponse big;
    big.generated_size = std::stoull(argv[2]);
    big.headers.emplace_back("Content-Type", "application/octet-stream");
    server.route("/big.bin", big);
    server.route("/small", test::HttpResponse::text(200, "warm"));
    std::cout << server.origin() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode == "download" && argc == 4) {
    const std::string origin = argv[2];
    const std::filesystem::path folder = argv[3];
    app::invoke::DownloadEnvironment env;
    env.download_dir = [&]() -> shell::Result<std::filesystem::path> { return folder; };
    env.current_url = [] { return std::optional<std::string>(); };
    env.cookie_header = [](const std::string&) { return std::optional<std::string>(); };
    env.toast = [](app_lib::util::DownloadMessageKind) {};
    // Warm up: the client, TLS and resolver state are built once per process.
    auto warm = app::invoke::run_download({origin + "/small", "warm.txt"}, env);
    if (!warm) {
      std::cerr << "warm-up failed: " << warm.error().message << "\n";
      return 1;
    }
    std::filesystem::remove(*warm);

    std::atomic<bool> running{true};
    std::atomic<long> peak{0};
    const long baseline = resident_kib();
    std::thread sampler([&] {
      while (running) {
        long now = resident_kib();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto saved = app::invoke::run_download({origin + "/big.bin", "big.bin"}, env);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    running = false;
    sampler.join();
    if (!saved) {
      std::cerr << "download failed: " << saved.error().message << "\n";
      return 1;
    }
    std::printf("%s %.6f %ld\n", saved->c_str(), seconds, peak - baseline);
    return 0;
  }
  std::cerr << "usage: bench serve SIZE | bench download ORIGIN FOLDER\n";
  return 2;
}
EOF

# shellcheck disable=SC2046
c++ -std=c++23 -O2 -DNDEBUG -I"$root/src" -I"$root/tests" -o "$work/bench" "$work/bench.cpp" \
  "$root/src/app/download.cpp" "$root/src/util.cpp" "$root/tests/support/http_server.cpp" \
  "$build/libyarl_shell.a" "$build/libyarl_core.a" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1 libcurl) -lpthread

# The server runs as its own process, so that only the download is in the measured one; it ends
# when its standard input closes.
mkfifo "$work/server-in"
"$work/bench" serve "$size" <"$work/server-in" >"$work/server-out" &
server_pid=$!
exec 3>"$work/server-in"
for _ in $(seq 100); do [ -s "$work/server-out" ] && break; sleep 0.05; done
origin=$(head -n1 "$work/server-out")
[ -n "$origin" ] || { echo "bench-download: the server did not start" >&2; exit 1; }

mkdir -p "$work/road" "$work/curl"
read -r road_file road_seconds growth_kib < <("$work/bench" download "$origin" "$work/road")
road_bytes=$(stat -c %s "$road_file")

start=$(date +%s.%N)
curl -s -o "$work/curl/big.bin" "$origin/big.bin"
end=$(date +%s.%N)
curl_bytes=$(stat -c %s "$work/curl/big.bin")
same=0
cmp -s "$road_file" "$work/curl/big.bin" && same=1
rm -f "$road_file" "$work/curl/big.bin"

exec 3>&-
wait "$server_pid" 2>/dev/null || true
server_pid=

awk -v size="$size" -v rb="$road_bytes" -v cb="$curl_bytes" -v rs="$road_seconds" \
    -v start="$start" -v end="$end" -v g="$growth_kib" -v limit="$limit_mib" -v same="$same" 'BEGIN {
  cs = end - start
  mib = 1024 * 1024
  printf "file size:              %d bytes (%.0f MiB)\n", size, size / mib
  printf "download road:          %d bytes in %.2f s = %.0f MiB/s\n", rb, rs, rb / mib / rs
  printf "curl -o:                %d bytes in %.2f s = %.0f MiB/s\n", cb, cs, cb / mib / cs
  printf "road / curl throughput: %.2f\n", (rb / rs) / (cb / cs)
  printf "resident memory growth: %.1f MiB (limit %d MiB)\n", g / 1024, limit
  printf "same bytes as curl:     %s\n", same ? "yes" : "NO"
  ok = rb == size && cb == size && same && g / 1024 < limit
  print ok ? "result: ok" : "result: FAILED"
  exit ok ? 0 : 1
}'
