#!/usr/bin/env bash
# Copies the page's seven WOFF2 files and their licence texts out of the @fontsource-variable
# packages that ui/tests installs (npm ci in ui/tests first). The copies are committed; the page
# never reads node_modules.
set -euo pipefail
ui=$(cd "$(dirname "$0")/.." && pwd)
src="$ui/tests/node_modules/@fontsource-variable"
dst="$ui/fonts"
mkdir -p "$dst"
copy() { install -m 0644 "$src/$1" "$dst/$2"; }
copy fraunces/files/fraunces-latin-wght-normal.woff2 Fraunces-normal-latin-3.woff2
copy fraunces/files/fraunces-latin-ext-wght-normal.woff2 Fraunces-normal-latin-ext-2.woff2
copy fraunces/files/fraunces-latin-wght-italic.woff2 Fraunces-italic-latin-1.woff2
copy hanken-grotesk/files/hanken-grotesk-latin-wght-normal.woff2 HankenGrotesk-normal-latin-5.woff2
copy hanken-grotesk/files/hanken-grotesk-latin-ext-wght-normal.woff2 HankenGrotesk-normal-latin-ext-4.woff2
copy jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2 JetBrainsMono-normal-latin-7.woff2
copy jetbrains-mono/files/jetbrains-mono-latin-ext-wght-normal.woff2 JetBrainsMono-normal-latin-ext-6.woff2
copy fraunces/LICENSE LICENSE-Fraunces.txt
copy hanken-grotesk/LICENSE LICENSE-HankenGrotesk.txt
copy jetbrains-mono/LICENSE LICENSE-JetBrainsMono.txt
echo "fonts copied to $dst"
