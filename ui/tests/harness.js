// Drives the page in Debian's chromium (never a downloaded browser) with a fake host bridge whose
// answers each test scripts. The page's files are served from ui/ by request interception, under
// the same content security policy the program serves them with; every other request is refused
// unless the test answers it.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';

const UI = path.join(__dirname, '..');
const ORIGIN = 'http://sweepio.test';
const LOOKUP_HOST = 'https://itunes.apple.com';
const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
  `connect-src ipc: http://ipc.localhost ${LOOKUP_HOST}; script-src 'self'`;
const TYPES = {
  '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.jpg': 'image/jpeg', '.woff2': 'font/woff2',
};
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0';
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';

const opened = new Set();
// Closes every page a test left open (also after a failed assertion).
async function closeAll() {
  for (const c of [...opened]) await c.close().catch(() => {});
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long a test waits for something that only fails to happen when something is wrong, in
// milliseconds: `base` seconds (30 unless given) times the whole number in SWEEPIO_TEST_PATIENCE
// (1 when unset or not a number of at least 1), the rule of testkit/patience.py.
function patienceFactor() {
  const raw = String(process.env.SWEEPIO_TEST_PATIENCE || '').trim();
  const n = /^[+-]?\d+$/.test(raw) ? parseInt(raw, 10) : 1;
  return n >= 1 ? n : 1;
}
const longWait = (base = 30) => base * 1000 * patienceFactor();

async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

// The fake host bridge, in the shape the program's bridge has, run in the page before its
// scripts. Calls wait in `pending` until the test answers them, unless an automatic answer is
// set for the command. Failures reject with Error objects, which the page must read as text too.
function fakeBridge(cfg) {
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const pending = [];
  const log = [];
  const listeners = {};
  const winOps = [];
  const auto = cfg.auto || {};
  let seq = 0;
  const answerOf = (rule, args) => {
    if (rule.byUdid) return rule.byUdid[args.udid] || { value: [] };
    return rule;
  };
  const settle = (rule, resolve, reject) => {
    if (rule.error !== undefined) reject(new Error(rule.error));
    else resolve(clone(rule.value));
  };
  window.__fake = {
    pending, log, listeners, winOps, auto,
    answer(id, value) {
      const i = pending.findIndex((p) => p.id === id);
      const [p] = pending.splice(i, 1);
      p.resolve(clone(value));
    },
    fail(id, text) {
      const i = pending.findIndex((p) => p.id === id);
      const [p] = pending.splice(i, 1);
      p.reject(new Error(text));
    },
    emit(name, payload) { for (const h of listeners[name] || []) h(payload); },
  };
  window.__SWEEPIO__ = {
    invoke(cmd, args) {
      const id = ++seq;
      log.push({ id, cmd, args: clone(args) });
      return new Promise((resolve, reject) => {
        const rule = auto[cmd];
        if (rule) { const r = answerOf(rule, args || {}); queueMicrotask(() => settle(r, resolve, reject)); return; }
        pending.push({ id, cmd, args: clone(args), resolve, reject });
      });
    },
    listen(name, handler) {
      (listeners[name] = listeners[name] || []).push(handler);
      return Promise.resolve(() => {});
    },
    app: {
      getVersion() { return cfg.version === null ? Promise.reject('no version') : Promise.resolve(cfg.version || '1.0.0'); },
    },
    window: {
      minimize() { winOps.push('minimize'); return Promise.resolve(); },
      toggleMaximize() { winOps.push('toggleMaximize'); return Promise.resolve(); },
      close() { winOps.push('close'); return Promise.resolve(); },
    },
  };
}

// Records the names the page's scripts look for on the window that it lacks: a free name
// (`someBridge`) and a member of `window`, `self` or `globalThis` alike. The wrapped scripts
// (GLOBALS_WATCHED) resolve names through `scope` first, which notes and passes each one on.
function watchGlobals() {
  const seen = [];
  const note = (k) => { if (typeof k === 'string' && !(k in window) && !seen.includes(k)) seen.push(k); };
  const bound = new WeakMap();
  const viaWindow = new Proxy(window, {
    get(t, k) {
      note(k);
      const v = Reflect.get(t, k, t);
      // The window's own methods need the window itself as `this`; constructors stay as they are.
      if (typeof v !== 'function' || typeof k !== 'string' || /^[A-Z]/.test(k)) return v;
      if (!bound.has(v)) bound.set(v, v.bind(t));
      return bound.get(v);
    },
    set(t, k, v) { return Reflect.set(t, k, v, t); },
    has(t, k) { note(k); return Reflect.has(t, k); },
  });
  const names = ['window', 'self', 'globalThis'];
  const scope = new Proxy(Object.create(null), {
    has(t, k) { note(k); return names.includes(k); },
    get(t, k) { return names.includes(k) ? viaWindow : undefined; },
  });
  Object.defineProperty(window, '__globalsScope', { value: scope });
  Object.defineProperty(window, '__globalsSeen', { value: seen });
}
// The page's scripts that are one strict function each: wrapped, they stay strict. (stack.js
// declares the global `StorageStack` and reaches nothing else.)
const GLOBALS_WATCHED = ['/app.js', '/glass.js'];
const watched = (source) => 'with (window.__globalsScope) (function () {\n' + source + '\n}).call(this);\n';

// Opens the page. opts: bridge (false for sample mode, else { auto, version }), hash, userAgent,
// storage ({ key: value } written before the page starts), reducedMotion, lookup (a function
// (url) => { status, body } answering the app-lookup service), viewport, fullStorage (a key
// prefix whose writes throw as in a full storage), init ([function, argument] run in the page
// before its scripts), watchGlobals (true: window.__globalsSeen lists the names the page looked
// for on the window and did not find).
async function open(browser, opts = {}) {
  const context = await browser.newContext({
    userAgent: opts.userAgent || LINUX_UA,
    viewport: opts.viewport || { width: 1100, height: 760 },
    reducedMotion: opts.reducedMotion || 'no-preference',
    locale: 'en-GB',
  });
  const requests = { lookups: [], refused: [] };
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (url.startsWith(ORIGIN + '/')) {
      let p = new URL(url).pathname;
      if (p === '/') p = '/index.html';
      const file = path.join(UI, p);
      if (!file.startsWith(UI) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
        return route.fulfill({ status: 404, body: '' });
      }
      const ext = path.extname(file);
      const headers = { 'content-type': TYPES[ext] || 'application/octet-stream' };
      if (ext === '.html') headers['content-security-policy'] = CSP;
      let body = fs.readFileSync(file);
      if (opts.watchGlobals && GLOBALS_WATCHED.includes(p)) body = watched(body.toString('utf8'));
      return route.fulfill({ status: 200, headers, body });
    }
    if (url.startsWith(LOOKUP_HOST + '/lookup')) {
      requests.lookups.push(url);
      if (!opts.lookup) return route.abort('internetdisconnected');
      const a = await opts.lookup(url);
      if (!a) return route.abort('internetdisconnected');
      return route.fulfill({
        status: a.status || 200,
        headers: { 'content-type': 'application/json', 'access-control-allow-origin': '*' },
        body: typeof a.body === 'string' ? a.body : JSON.stringify(a.body),
      });
    }
    requests.refused.push(url);
    return route.abort('blockedbyclient');
  });
  // Playwright's own waits (a click waits for its element) follow the same setting.
  context.setDefaultTimeout(longWait());
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused/.test(m.text())) problems.push('csp: ' + m.text());
  });
  // The page's clock stands still unless the test moves it, so timers and frames run only when asked.
  const start = opts.time || new Date('2026-03-14T12:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 10000));
  // Software WebGL costs seconds per minute of page time; only the glass test draws it.
  if (!opts.webgl) {
    await page.addInitScript(() => {
      const real = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return /webgl/.test(kind) ? null : real.call(this, kind, ...rest);
      };
    });
  }
  if (opts.storage || opts.fullStorage) {
    await page.addInitScript(([storage, full]) => {
      if (!sessionStorage.getItem('__seeded')) {
        sessionStorage.setItem('__seeded', '1');
        for (const [k, v] of Object.entries(storage || {})) localStorage.setItem(k, v);
      }
      if (full) {
        const real = Storage.prototype.setItem;
        Storage.prototype.setItem = function (k, v) {
          if (this === localStorage && String(k).startsWith(full)) {
            throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
          }
          return real.call(this, k, v);
        };
      }
    }, [opts.storage || null, opts.fullStorage || null]);
  }
  if (opts.watchGlobals) await page.addInitScript(watchGlobals);
  if (opts.init) await page.addInitScript(opts.init[0], opts.init[1]);
  if (opts.bridge !== false) await page.addInitScript(fakeBridge, opts.bridge || {});
  await page.goto(ORIGIN + '/index.html' + (opts.hash || ''));
  opened.add(context);
  context.on('close', () => opened.delete(context));
  return { context, page, requests, problems };
}

// Polls a condition in the page with real time (the page's own clock is the test's to move).
async function until(page, fn, arg, what) {
  const deadline = Date.now() + longWait();
  for (;;) {
    const last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > deadline) {
      throw new Error('timed out waiting for ' + (what || fn.toString()) + ', last: ' + JSON.stringify(last));
    }
    await sleep(10);
  }
}

// The next unanswered call of a command, made after call number `after`: { id, args }.
async function nextCall(page, cmd, after = 0) {
  return until(page, ([c, a]) => {
    const p = window.__fake.pending.find((x) => x.cmd === c && x.id > a);
    return p ? { id: p.id, args: p.args } : null;
  }, [cmd, after], 'a call of ' + cmd);
}
const answer = (page, id, value) => page.evaluate(([i, v]) => window.__fake.answer(i, v), [id, value]);
const fail = (page, id, text) => page.evaluate(([i, t]) => window.__fake.fail(i, t), [id, text]);
const calls = (page, cmd) => page.evaluate((c) => window.__fake.log.filter((x) => !c || x.cmd === c), cmd || null);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
const text = (page, sel) => page.evaluate((s) => { const e = document.querySelector(s); return e ? e.textContent : null; }, sel);
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const settleMicrotasks = (page) => page.evaluate(() => new Promise((r) => queueMicrotask(r)));

const IPHONE = { udid: '00008110-000A1', name: 'Ada’s iPhone', os: 'iOS 18.2', platform: 'ios', note: null };
const PIXEL = { udid: 'adb:s:R58M12', name: 'Pixel 9', os: 'Android 16', platform: 'android', note: null };
const app = (name, id, appBytes, dataBytes, version = '1.0') => ({ bundle_id: id, name, version, app_bytes: appBytes, data_bytes: dataBytes });
const APPS = [
  app('Frontline Siege', 'com.example.frontline', 4.1e9, 1.9e9),
  app('Reel Cutter', 'com.example.reelcutter', 0.62e9, 2.3e9),
  app('Nightshow', 'com.example.nightshow', 0.18e9, 1.4e9),
  app('Wayfinder Maps', 'com.example.wayfinder', 0.38e9, 0.32e9, ''),
  app('clipstream', 'com.example.clipstream', 0.52e9, 0.17e9),
];

// A page with one ready phone whose apps are answered at once.
async function withApps(browser, apps = APPS, opts = {}) {
  const phone = opts.phone || IPHONE;
  const auto = Object.assign({
    list_devices: { value: [phone] },
    list_apps: { value: apps },
    app_icons: { value: null },
  }, opts.auto || {});
  const o = await open(browser, Object.assign({}, opts, { bridge: { auto, version: opts.version } }));
  await until(o.page, () => document.querySelectorAll('#list .row').length > 0 || !!document.querySelector('#list .state'), null, 'the list');
  return o;
}

module.exports = {
  launch, open, closeAll, until, nextCall, answer, fail, calls, emit, text, texts, sleep, settleMicrotasks, withApps, longWait,
  IPHONE, PIXEL, APPS, app, LINUX_UA, WINDOWS_UA, MAC_UA, ORIGIN,
};
