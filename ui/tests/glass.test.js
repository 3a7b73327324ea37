'use strict';
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// SWEEPIO_GLASS_SHOTS=folder keeps the screenshots that are compared, for looking at them by eye.

let browser;
before(async () => { browser = await h.launch(); });
afterEach(() => h.closeAll());
after(async () => { await browser.close(); });

// Runs in the page before its scripts: reports `renderer` as the WebGL renderer (null keeps the
// browser's own, SwiftShader here), lets each finish() take `finishMs` of the page's clock, and
// logs what the drawing does.
function spy([renderer, finishMs]) {
  const proto = WebGLRenderingContext.prototype;
  const now = performance.now.bind(performance);
  let late = 0;
  performance.now = () => now() + late;
  const finish = proto.finish;
  proto.finish = function () { late += finishMs; return finish.call(this); };
  const log = window.__gl = { draws: [], textures: [], target: null };
  const getParameter = proto.getParameter;
  proto.getParameter = function (p) {
    if (renderer !== null && p === 0x9246) return renderer; // UNMASKED_RENDERER_WEBGL
    return getParameter.call(this, p);
  };
  const bind = proto.bindFramebuffer;
  proto.bindFramebuffer = function (t, fb) { log.target = fb ? 'texture' : 'canvas'; return bind.call(this, t, fb); };
  const drawArrays = proto.drawArrays;
  proto.drawArrays = function (...a) {
    log.draws.push(log.target || 'canvas');
    return drawArrays.apply(this, a);
  };
  const texImage2D = proto.texImage2D;
  proto.texImage2D = function (...a) {
    if (a.length === 9) log.textures.push([a[3], a[4]]);
    return texImage2D.apply(this, a);
  };
}

async function glassPage(renderer, opts = {}) {
  const o = await h.withApps(browser, h.APPS, Object.assign({
    webgl: true, reducedMotion: 'reduce', viewport: { width: 1100, height: 760 }, init: [spy, [renderer, opts.finishMs || 0]],
  }, opts));
  await h.until(o.page, () => document.documentElement.classList.contains('glass'), null, 'the glass');
  return o;
}

// Two screenshots compared pixel by pixel in the page: channel differences in 8-bit steps.
async function compare(page, a, b) {
  return page.evaluate(async ([x, y]) => {
    const pixels = async (b64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, c.width, c.height).data;
    };
    const [p, q] = [await pixels(x), await pixels(y)];
    let max = 0, sum = 0, over2 = 0;
    for (let i = 0; i < p.length; i += 4) {
      for (let k = 0; k < 3; k++) {
        const d = Math.abs(p[i + k] - q[i + k]);
        max = Math.max(max, d);
        sum += d;
        if (d > 2) over2++;
      }
    }
    return { max, mean: sum / (p.length / 4 * 3), over2: over2 / (p.length / 4 * 3), size: p.length };
  }, [a.toString('base64'), b.toString('base64')]);
}

async function shot(page, name) {
  await page.click('.row[data-id="com.example.nightshow"]');
  await page.click('.row[data-id="com.example.wayfinder"]');
  await page.clock.runFor(200);
  const png = await page.screenshot();
  if (process.env.SWEEPIO_GLASS_SHOTS) fs.writeFileSync(path.join(process.env.SWEEPIO_GLASS_SHOTS, name + '.png'), png);
  return png;
}

test('a software renderer draws the light at an eighth of the canvas, and the picture stays the same', async () => {
  let o = await glassPage('NVIDIA GeForce RTX 3060/PCIe/SSE2');
  const gpu = await shot(o.page, 'gpu');
  const gpuLog = await o.page.evaluate(() => window.__gl);
  assert.deepEqual(gpuLog.textures, [], 'a GPU draws the whole picture in one pass');
  assert.ok(gpuLog.draws.length > 0 && gpuLog.draws.every((d) => d === 'canvas'));
  await o.context.close();
  // WebKit names every renderer "Apple GPU": a fast timed draw keeps the full path.
  o = await glassPage('Apple GPU', { finishMs: 1 });
  assert.deepEqual(await o.page.evaluate(() => window.__gl.textures), [], 'a fast draw is a GPU');
  await o.context.close();

  for (const [renderer, finishMs] of [[null, 0], ['llvmpipe (LLVM 15.0.6, 256 bits)', 0], ['Apple GPU', 40]]) {
    o = await glassPage(renderer, { finishMs });
    const soft = await shot(o.page, String(renderer).split(' ')[0] + finishMs);
    const log = await o.page.evaluate(() => window.__gl);
    assert.deepEqual(log.textures.at(-1), [Math.ceil(1100 / 8), Math.ceil(760 / 8)], String(renderer));
    assert.ok(log.draws.includes('texture') && log.draws.at(-1) === 'canvas');
    const d = await compare(o.page, gpu, soft);
    // The light is a soft gradient: a few steps apart at most, and almost everywhere at most two.
    if (process.env.SWEEPIO_GLASS_SHOTS) console.log(String(renderer), JSON.stringify(d));
    assert.ok(d.max <= 4 && d.mean < 0.25 && d.over2 < 0.001, JSON.stringify(d));
    await o.context.close();
  }
});

test('a hidden window draws nothing, and the picture is brought up to date when it shows', async () => {
  const { page } = await glassPage(null, { reducedMotion: 'no-preference' });
  const draws = () => page.evaluate(() => window.__gl.draws.filter((d) => d === 'canvas').length);
  await page.clock.runFor(1000);
  assert.ok(await draws() >= 8, 'the drift draws while shown');
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const hiddenAt = await draws();
  await page.setViewportSize({ width: 900, height: 600 });
  await h.until(page, () => document.getElementById('glass').width === 900, null, 'the resize');
  await page.evaluate(() => { document.body.classList.toggle('nodev'); });
  await page.clock.runFor(2000);
  assert.equal(await draws(), hiddenAt, 'nothing is drawn while hidden, not even for a resize');
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.clock.runFor(50);
  assert.ok(await draws() > hiddenAt, 'drawn again once shown');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('glass').width, window.__gl.textures.at(-1)]),
    [900, [Math.ceil(900 / 8), Math.ceil(600 / 8)]]);
});
