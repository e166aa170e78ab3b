#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 and is not there yet. On a machine that
# is already set up it asks no network and changes nothing, so it is safe to run again offline.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev
  libkeybinder-3.0-dev libpng-dev
  libgtest-dev libgmock-dev googletest
  xvfb xauth openbox dbus dbus-x11 xdotool x11-utils imagemagick dunst desktop-file-utils xclip
  epubcheck unzip socat openssl iproute2 strace fusefat fuse dosfstools
  nodejs npm
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# One query for the whole list; packages dpkg does not know are simply absent from its answer.
declare -A installed=()
while read -r name status; do
  [ "$status" = "ii" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  # Node comes with the machine on some images (outside dpkg); do not ask apt for it then.
  if [[ "$p" == nodejs || "$p" == npm ]] && command -v node >/dev/null && command -v npm >/dev/null; then
    continue
  fi
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Page-side libraries, pinned by package-lock.json. `npm ci` deletes node_modules before it
# fetches, so it runs only when node_modules does not hold exactly the versions the lock names.
lock_matches() {
  node -e '
    const fs = require("fs");
    const lock = JSON.parse(fs.readFileSync("package-lock.json", "utf8"));
    for (const [path, entry] of Object.entries(lock.packages || {})) {
      if (path === "") continue;
      let installed;
      try { installed = JSON.parse(fs.readFileSync(path + "/package.json", "utf8")).version; }
      catch { process.exit(1); }
      if (installed !== entry.version) process.exit(1);
    }' 2>/dev/null
}
if ! lock_matches; then
  echo "setup: installing the page libraries (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
fi
