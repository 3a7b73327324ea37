#!/usr/bin/env bash
# Installs every Debian package the project needs (scripts/debian-packages.txt) and the
# page tests' npm packages. Run as root on Debian 12; safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t packages < <(grep -v -E '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
# Machines of this kind come with Node.js and npm; a bare Debian gets Debian's.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nodejs npm
fi
# npm packages for the page tests (no browser download: tests use Debian's chromium).
if [ -f "$here/../ui/tests/package.json" ] && { [ ! -d "$here/../ui/tests/node_modules" ] || [ "$here/../ui/tests/package.json" -nt "$here/../ui/tests/node_modules" ]; }; then
  (cd "$here/../ui/tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund && touch node_modules)
fi
