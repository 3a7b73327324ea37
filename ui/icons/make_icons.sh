#!/usr/bin/env bash
# Draws the program's icons with ImageMagick: a dark rounded tile with the ember storage bars.
# icon.png (512 px, the window's icon), icon.ico (16-256 px) and icon.icns (128-1024 px, PNG
# entries, written by the few lines of Python below since ImageMagick has no ICNS writer).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert -size 1024x1024 xc:none \
  -fill '#07070a' -draw 'roundrectangle 64,64 960,960 200,200' \
  -fill '#f4f1ea' -draw 'roundrectangle 260,300 764,380 40,40' \
  -fill '#8a8780' -draw 'roundrectangle 260,460 764,540 40,40' \
  -fill '#ff7a3d' -draw 'roundrectangle 260,620 580,700 40,40' \
  -fill '#ff7a3d' -draw 'circle 690,660 690,700' \
  "$tmp/master.png"

convert "$tmp/master.png" -resize 512x512 -strip icon.png
for s in 16 24 32 48 64 128 256 512 1024; do
  convert "$tmp/master.png" -resize ${s}x${s} -strip "$tmp/icon-$s.png"
done
convert "$tmp/icon-16.png" "$tmp/icon-24.png" "$tmp/icon-32.png" "$tmp/icon-48.png" \
  "$tmp/icon-64.png" "$tmp/icon-256.png" icon.ico

/usr/bin/python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
body = b""
for kind, size in ((b"ic07", 128), (b"ic08", 256), (b"ic09", 512), (b"ic10", 1024)):
    png = open(f"{tmp}/icon-{size}.png", "rb").read()
    body += kind + struct.pack(">I", len(png) + 8) + png
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
