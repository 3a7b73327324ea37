#!/usr/bin/env node
// Renders bg.jpg: the background light that glass.js draws, as one still frame (20 s into its
// drift, the frame the live light starts from) with its grain, for web views without WebGL.
// Usage: node ui/tools/make-bg.js   (needs ImageMagick's convert)
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const W = 2400, H = 1600, TIME = 20, AMP = 0.9;
const out = path.join(__dirname, '..', 'bg.jpg');

// Single-precision helpers keep the picture close to what the shader computes on a GPU.
const f = Math.fround;
const fract = (x) => x - Math.floor(x);
const mod289 = (x) => x - Math.floor(x * (1 / 289)) * 289;
const permute = (x) => mod289(((x * 34) + 1) * x);
const smoothstep = (a, b, x) => { const t = Math.min(1, Math.max(0, (x - a) / (b - a))); return t * t * (3 - 2 * t); };

const C0 = 0.211324865405187, C1 = 0.366025403784439, C2 = -0.577350269189626, C3 = 0.024390243902439;
function snoise(vx, vy) {
  const s = (vx + vy) * C1;
  let ix = Math.floor(vx + s), iy = Math.floor(vy + s);
  const t = (ix + iy) * C0;
  const x0x = vx - ix + t, x0y = vy - iy + t;
  const i1x = x0x > x0y ? 1 : 0, i1y = x0x > x0y ? 0 : 1;
  const x1x = x0x + C0 - i1x, x1y = x0y + C0 - i1y;
  const x2x = x0x + C2, x2y = x0y + C2;
  ix = mod289(ix); iy = mod289(iy);
  const p0 = permute(permute(iy) + ix), p1 = permute(permute(iy + i1y) + ix + i1x), p2 = permute(permute(iy + 1) + ix + 1);
  let m0 = Math.max(0.5 - (x0x * x0x + x0y * x0y), 0);
  let m1 = Math.max(0.5 - (x1x * x1x + x1y * x1y), 0);
  let m2 = Math.max(0.5 - (x2x * x2x + x2y * x2y), 0);
  m0 = m0 ** 4; m1 = m1 ** 4; m2 = m2 ** 4;
  const g = (p, m, x, y) => {
    const xx = 2 * fract(p * C3) - 1;
    const h = Math.abs(xx) - 0.5;
    const a0 = xx - Math.floor(xx + 0.5);
    return m * (1.79284291400159 - 0.85373472095314 * (a0 * a0 + h * h)) * (a0 * x + h * y);
  };
  return 130 * (g(p0, m0, x0x, x0y) + g(p1, m1, x1x, x1y) + g(p2, m2, x2x, x2y));
}

function light(px, py) {
  const ux = px / W, uy = py / H, asp = W / H;
  const p0 = ux * asp, p1 = uy;
  const t = TIME * 0.04;
  const qx = p0 + 0.32 * snoise(p0 * 0.8 + t, p1 * 0.8 - t);
  const qy = p1 + 0.32 * snoise(p0 * 0.8 - t + 5.2, p1 * 0.8 + t + 5.2);
  const a = snoise(qx * 1.1 + t, qy * 1.1 + t) * 0.5 + 0.5;
  const b = snoise(qx * 0.7 - t * 0.8 + 11, qy * 0.7 - t * 0.8 + 11) * 0.5 + 0.5;
  const c1x = asp * 0.8 + 0.07 * Math.sin(2.1 * t), c1y = 0.92 + 0.05 * Math.cos(1.7 * t);
  const d1x = (p0 - c1x) * 0.85, d1y = p1 - c1y;
  const l1 = Math.exp(-3.6 * (d1x * d1x + d1y * d1y));
  const d2x = (p0 - asp * 0.12) * 0.8, d2y = (p1 + 0.05) * 1.2;
  const l2 = Math.exp(-4.5 * (d2x * d2x + d2y * d2y));
  const k1 = l1 * (0.06 + 0.14 * AMP) * (0.6 + 0.5 * smoothstep(0.3, 0.9, a));
  const k2 = l1 ** 3 * (0.03 + 0.08 * AMP) * smoothstep(0.45, 1, b);
  const k3 = l2 * (0.18 + 0.14 * AMP) * (0.4 + 0.6 * b);
  const vx = ux - 0.55, vy = (uy - 0.55) * 1.2;
  const vig = 1 - 0.7 * smoothstep(0.3, 1, Math.hypot(vx, vy));
  return [
    (0.027 + 1.0 * k1 + 1.0 * k2 + 0.353 * k3) * vig,
    (0.027 + 0.478 * k1 + 0.82 * k2 + 0.165 * k3) * vig,
    (0.039 + 0.239 * k1 + 0.541 * k2 + 0.078 * k3) * vig,
  ];
}

const header = Buffer.from(`P6\n${W} ${H}\n255\n`);
const pix = Buffer.alloc(W * H * 3);
for (let row = 0; row < H; row++) {
  const py = H - row - 0.5; // image rows run down, the shader's y runs up
  for (let x = 0; x < W; x++) {
    const px = x + 0.5;
    const c = light(px, py);
    const grain = (fract(f(Math.sin(f(px * 12.9898 + py * 78.233))) * 43758.5453) - 0.5) / 200;
    const o = (row * W + x) * 3;
    for (let k = 0; k < 3; k++) pix[o + k] = Math.round(Math.min(1, Math.max(0, c[k] + grain)) * 255);
  }
}
const tmp = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'sweepio-bg-')), 'bg.ppm');
fs.writeFileSync(tmp, Buffer.concat([header, pix]));
execFileSync('convert', [tmp, '-strip', '-sampling-factor', '4:2:0', '-quality', '86', '-interlace', 'JPEG', out]);
fs.rmSync(path.dirname(tmp), { recursive: true });
console.log('wrote', out);
