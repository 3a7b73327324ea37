// The background light, drawn live on one WebGL canvas, and the glass under the pill, the phone
// chip and the dock. Without WebGL it does nothing: bg.jpg and the CSS glass stay.
'use strict';

(function () {
  const canvas = document.createElement('canvas');
  canvas.id = 'glass';
  canvas.setAttribute('aria-hidden', 'true');
  let gl = null;
  try {
    gl = canvas.getContext('webgl', { antialias: false, alpha: false, powerPreference: 'low-power' });
  } catch (e) {
    gl = null;
  }
  if (!gl) return;

  const VERT = 'attribute vec2 aPos; void main() { gl_Position = vec4(aPos, 0.0, 1.0); }';
  const HEAD = `
precision highp float;
uniform vec2 uRes;
uniform float uTime;
uniform float uAmp;
uniform float uDpr;
uniform vec4 uRect[3];
uniform float uAlpha[3];
`;
  const FIELD = `

vec3 mod289(vec3 x) { return x - floor(x * (1.0 / 289.0)) * 289.0; }
vec2 mod289(vec2 x) { return x - floor(x * (1.0 / 289.0)) * 289.0; }
vec3 permute(vec3 x) { return mod289(((x * 34.0) + 1.0) * x); }
float snoise(vec2 v) {
  const vec4 C = vec4(0.211324865405187, 0.366025403784439, -0.577350269189626, 0.024390243902439);
  vec2 i = floor(v + dot(v, C.yy));
  vec2 x0 = v - i + dot(i, C.xx);
  vec2 i1 = (x0.x > x0.y) ? vec2(1.0, 0.0) : vec2(0.0, 1.0);
  vec4 x12 = x0.xyxy + C.xxzz;
  x12.xy -= i1;
  i = mod289(i);
  vec3 p = permute(permute(i.y + vec3(0.0, i1.y, 1.0)) + i.x + vec3(0.0, i1.x, 1.0));
  vec3 m = max(0.5 - vec3(dot(x0, x0), dot(x12.xy, x12.xy), dot(x12.zw, x12.zw)), 0.0);
  m = m * m;
  m = m * m;
  vec3 x = 2.0 * fract(p * C.www) - 1.0;
  vec3 h = abs(x) - 0.5;
  vec3 ox = floor(x + 0.5);
  vec3 a0 = x - ox;
  m *= 1.79284291400159 - 0.85373472095314 * (a0 * a0 + h * h);
  vec3 g;
  g.x = a0.x * x0.x + h.x * x0.y;
  g.yz = a0.yz * x12.xz + h.yz * x12.yw;
  return 130.0 * dot(m, g);
}

vec3 field(vec2 px) {
  vec2 uv = px / uRes;
  float asp = uRes.x / uRes.y;
  vec2 p = vec2(uv.x * asp, uv.y);
  float t = uTime * 0.04;
  vec2 q = p + 0.32 * vec2(snoise(p * 0.8 + vec2(t, -t)), snoise(p * 0.8 + vec2(-t, t) + 5.2));
  float a = snoise(q * 1.1 + t) * 0.5 + 0.5;
  float b = snoise(q * 0.7 - t * 0.8 + 11.0) * 0.5 + 0.5;
  vec2 c1 = vec2(asp * 0.80 + 0.07 * sin(2.1 * t), 0.92 + 0.05 * cos(1.7 * t));
  vec2 d1 = (p - c1) * vec2(0.85, 1.0);
  float l1 = exp(-3.6 * dot(d1, d1));
  vec2 d2 = (p - vec2(asp * 0.12, -0.05)) * vec2(0.8, 1.2);
  float l2 = exp(-4.5 * dot(d2, d2));
  vec3 col = vec3(0.027, 0.027, 0.039);
  col += vec3(1.0, 0.478, 0.239) * l1 * (0.06 + 0.14 * uAmp) * (0.6 + 0.5 * smoothstep(0.3, 0.9, a));
  col += vec3(1.0, 0.820, 0.541) * l1 * l1 * l1 * (0.03 + 0.08 * uAmp) * smoothstep(0.45, 1.0, b);
  col += vec3(0.353, 0.165, 0.078) * l2 * (0.18 + 0.14 * uAmp) * (0.4 + 0.6 * b);
  float v = length((uv - vec2(0.55)) * vec2(1.0, 1.2));
  return col * (1.0 - 0.7 * smoothstep(0.3, 1.0, v));
}
`;
  // The glass over the light: light(px) is the field at canvas pixel px, computed in place or
  // read from the field drawn at a lower resolution.
  const GLASS = `
float sd(vec2 p, vec2 b) {
  vec2 q = abs(p) - b + b.y;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - b.y;
}

void main() {
  vec2 px = gl_FragCoord.xy;
  vec3 base = light(px);
  vec3 col = base;
  for (int i = 0; i < 3; i++) {
    float al = uAlpha[i];
    if (al < 0.003) continue;
    vec2 c = uRect[i].xy;
    vec2 b = uRect[i].zw;
    float d = sd(px - c, b);
    if (d >= 0.0) {
      float s = sd(px - c + vec2(0.0, 8.0 * uDpr), b);
      col *= 1.0 - 0.35 * al * (1.0 - smoothstep(0.0, 18.0 * uDpr, s));
    }
    if (d > 1.5 * uDpr) continue;
    float e = 0.5 * uDpr;
    vec2 grad = vec2(sd(px - c + vec2(e, 0.0), b) - sd(px - c - vec2(e, 0.0), b),
                     sd(px - c + vec2(0.0, e), b) - sd(px - c - vec2(0.0, e), b));
    vec2 n = grad / (length(grad) + 1e-6);
    float edge = 1.0 - smoothstep(0.0, 14.0 * uDpr, -d);
    vec2 off = n * edge * edge * 18.0 * uDpr;
    vec3 g = base;
    if (edge > 0.01) {
      g = vec3(light(px + off).r, light(px + 1.06 * off).g, light(px + 1.12 * off).b);
    }
    g = g * 1.12 + vec3(0.018, 0.018, 0.019);
    g *= 1.0 - 0.15 * edge;
    float rim = 1.0 - smoothstep(0.0, 1.2 * uDpr, abs(d));
    g += rim * (0.06 + 0.22 * (0.5 + 0.5 * n.y)) * vec3(0.957, 0.945, 0.918);
    float inside = 1.0 - smoothstep(-0.5 * uDpr, 0.5 * uDpr, d);
    col = mix(col, g, al * max(inside, rim));
  }
  col += (fract(sin(dot(px, vec2(12.9898, 78.233))) * 43758.5453) - 0.5) / 200.0;
  gl_FragColor = vec4(max(col, 0.0), 1.0);
}`;
  // The whole picture in one pass: where a GPU runs the shader.
  const FRAG = HEAD + FIELD + 'vec3 light(vec2 px) { return field(px); }\n' + GLASS;
  // Without a GPU the noise dominates the cost. The field is a soft gradient, so it is drawn at
  // 1/LOW of the canvas per axis into a texture (scaled by 2: the field stays below 0.5, and the
  // 8-bit texture keeps twice the steps) and read back with linear filtering; the rims, the
  // shadows and the grain stay at full resolution.
  const LOW = 8;
  const FIELD_FRAG = HEAD + 'uniform vec2 uLow;\n' + FIELD +
    'void main() { gl_FragColor = vec4(min(field(gl_FragCoord.xy * (uRes / uLow)) * 2.0, vec3(1.0)), 1.0); }\n';
  const SCALED = HEAD + 'uniform sampler2D uField;\n' +
    'vec3 light(vec2 px) { return texture2D(uField, px / uRes).rgb * 0.5; }\n';
  const SCALED_FRAG = SCALED + GLASS;
  // Away from the shapes (beyond their shadows and rims) the glass shader gives the light plus
  // the grain, exactly: this cheaper shader draws the whole canvas, the glass one only the
  // boxes around the shapes.
  const BARE_FRAG = SCALED + `
void main() {
  vec2 px = gl_FragCoord.xy;
  vec3 col = light(px) + (fract(sin(dot(px, vec2(12.9898, 78.233))) * 43758.5453) - 0.5) / 200.0;
  gl_FragColor = vec4(max(col, 0.0), 1.0);
}`;

  function shader(type, src) {
    const s = gl.createShader(type);
    gl.shaderSource(s, src);
    gl.compileShader(s);
    return s;
  }
  const NAMES = ['uRes', 'uTime', 'uAmp', 'uDpr', 'uRect', 'uAlpha', 'uLow', 'uField'];
  function program(frag) {
    const prog = gl.createProgram();
    gl.attachShader(prog, shader(gl.VERTEX_SHADER, VERT));
    gl.attachShader(prog, shader(gl.FRAGMENT_SHADER, frag));
    gl.bindAttribLocation(prog, 0, 'aPos');
    gl.linkProgram(prog);
    if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) return null;
    const u = { prog };
    for (const name of NAMES) u[name] = gl.getUniformLocation(prog, name);
    return u;
  }

  // Without a GPU the full picture costs a core or more at 10 frames a second. Renderer names
  // tell where the browser gives them (Mesa's llvmpipe or softpipe, SwiftShader, Windows' basic
  // render driver); WebKit reports a fixed name, so else one timed draw of the full shader over
  // 512 x 512 pixels decides: a GPU takes a millisecond or two, a software rasteriser tens.
  function software(full) {
    let name = '';
    try {
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      name = String((info && gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) || gl.getParameter(gl.RENDERER) || '');
    } catch (e) {
      name = '';
    }
    if (/llvmpipe|softpipe|swrast|swiftshader|software|basic render|lavapipe/i.test(name)) return true;
    if (!full) return false;
    canvas.width = 512;
    canvas.height = 512;
    gl.useProgram(full.prog);
    gl.uniform2f(full.uRes, 512, 512);
    gl.uniform1f(full.uTime, 20);
    gl.uniform1f(full.uAmp, 0.9);
    gl.uniform1f(full.uDpr, 1);
    gl.viewport(0, 0, 1, 1);
    gl.drawArrays(gl.TRIANGLES, 0, 3); // compiles the shader where the driver waits for first use
    gl.finish();
    gl.viewport(0, 0, 512, 512);
    const start = performance.now();
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    gl.finish();
    return performance.now() - start > 12;
  }

  // The scaled field: its two programs and the texture it is drawn into; null for the full path.
  function scaledPath() {
    const fieldProg = program(FIELD_FRAG);
    const glassProg = fieldProg && program(SCALED_FRAG);
    const bareProg = glassProg && program(BARE_FRAG);
    if (!bareProg) return null;
    const tex = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    const fbo = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
    const complete = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    if (!complete) return null;
    return { fieldProg, glassProg, bareProg, tex, fbo, w: 1, h: 1 };
  }

  const buf = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buf);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);

  let full = program(FRAG);
  const scaled = software(full) ? scaledPath() : null;
  if (scaled) full = null;
  if (!scaled && !full) return;

  const reduced = window.matchMedia('(prefers-reduced-motion: reduce)');
  const root = document.documentElement;
  const t0 = performance.now() - 20000;
  const rects = new Float32Array(12);
  const alphas = new Float32Array(3);
  const shapes = () => [document.querySelector('.pill'), document.getElementById('phone'), document.getElementById('dock')];
  let scale = 1;

  function measure() {
    shapes().forEach((el, i) => {
      const r = el ? el.getBoundingClientRect() : null;
      if (!r || r.width === 0) {
        alphas[i] = 0;
        return;
      }
      rects[i * 4] = (r.left + r.width / 2) * scale;
      rects[i * 4 + 1] = canvas.height - (r.top + r.height / 2) * scale;
      rects[i * 4 + 2] = (r.width / 2) * scale;
      rects[i * 4 + 3] = (r.height / 2) * scale;
      alphas[i] = parseFloat(getComputedStyle(el).opacity);
    });
  }

  function resize() {
    const w = window.innerWidth, h = window.innerHeight;
    scale = Math.min(window.devicePixelRatio || 1, 2, Math.sqrt(2600000 / (w * h)));
    canvas.width = Math.round(w * scale);
    canvas.height = Math.round(h * scale);
    gl.viewport(0, 0, canvas.width, canvas.height);
    if (scaled) {
      scaled.w = Math.max(1, Math.ceil(canvas.width / LOW));
      scaled.h = Math.max(1, Math.ceil(canvas.height / LOW));
      gl.bindTexture(gl.TEXTURE_2D, scaled.tex);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, scaled.w, scaled.h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    }
    measure();
  }

  function inputs(u, time) {
    gl.useProgram(u.prog);
    gl.uniform2f(u.uRes, canvas.width, canvas.height);
    gl.uniform1f(u.uTime, time);
    gl.uniform1f(u.uAmp, 0.9);
    gl.uniform1f(u.uDpr, scale);
    gl.uniform4fv(u.uRect, rects);
    gl.uniform1fv(u.uAlpha, alphas);
  }

  // A hidden window (minimised or covered: the web view reports the page hidden) draws nothing;
  // the picture is brought up to date when it shows again.
  let stale = false;
  function draw() {
    if (document.hidden) { stale = true; return; }
    stale = false;
    const time = reduced.matches ? 20 : (performance.now() - t0) / 1000;
    if (scaled) {
      inputs(scaled.fieldProg, time);
      gl.uniform2f(scaled.fieldProg.uLow, scaled.w, scaled.h);
      gl.bindFramebuffer(gl.FRAMEBUFFER, scaled.fbo);
      gl.viewport(0, 0, scaled.w, scaled.h);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.viewport(0, 0, canvas.width, canvas.height);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, scaled.tex);
      inputs(scaled.bareProg, time);
      gl.uniform1i(scaled.bareProg.uField, 0);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      inputs(scaled.glassProg, time);
      gl.uniform1i(scaled.glassProg.uField, 0);
      gl.enable(gl.SCISSOR_TEST);
      for (let i = 0; i < 3; i++) {
        if (alphas[i] < 0.003) continue;
        // The shadow reaches 18 px beyond the shape, 8 px lower; the rim 1.5 px.
        const cx = rects[i * 4], cy = rects[i * 4 + 1], bx = rects[i * 4 + 2], by = rects[i * 4 + 3];
        const m = 20 * scale + 2;
        const x0 = Math.floor(cx - bx - m), y0 = Math.floor(cy - by - m - 8 * scale);
        gl.scissor(x0, y0, Math.ceil(cx + bx + m) - x0, Math.ceil(cy + by + m) - y0);
        gl.drawArrays(gl.TRIANGLES, 0, 3);
      }
      gl.disable(gl.SCISSOR_TEST);
      return;
    }
    inputs(full, time);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  document.body.insertBefore(canvas, document.body.firstChild);
  resize();
  draw();
  root.classList.add('glass');

  let queued = false;
  function soon() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      measure();
      draw();
    });
  }

  window.addEventListener('resize', () => { resize(); draw(); });
  if (typeof ResizeObserver === 'function') {
    const ro = new ResizeObserver(soon);
    for (const el of shapes()) if (el) ro.observe(el);
  }
  new MutationObserver(soon).observe(document.body, { attributes: true, attributeFilter: ['class'] });
  document.addEventListener('visibilitychange', () => { if (!document.hidden && stale) soon(); });

  // While the dock slides, its glass follows it frame by frame.
  let moving = 0;
  const dock = document.getElementById('dock');
  function follow() {
    if (moving === 0) return;
    measure();
    draw();
    requestAnimationFrame(follow);
  }
  if (dock) {
    dock.addEventListener('transitionstart', (e) => {
      if (e.target !== dock) return;
      moving += 1;
      if (moving === 1) requestAnimationFrame(follow);
    });
    const ended = (e) => {
      if (e.target !== dock) return;
      moving = Math.max(0, moving - 1);
      soon();
    };
    dock.addEventListener('transitionend', ended);
    dock.addEventListener('transitioncancel', ended);
  }

  setInterval(() => {
    if (reduced.matches || document.hidden || root.classList.contains('rest') || moving > 0) return;
    draw();
  }, 100);
})();
