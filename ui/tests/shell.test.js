'use strict';
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
afterEach(() => h.closeAll());
after(async () => { await browser.close(); });

test('size texts use decimal units with the rounding the page promises', async () => {
  const cases = [
    [0, '1 KB'], [499, '1 KB'], [1500, '2 KB'], [999500, '1000 KB'], [1000000, '1 MB'], [1500000, '2 MB'],
    [999500000, '1000 MB'], [1000000000, '1.0 GB'], [1250000000, '1.3 GB'], [12345678901, '12.3 GB'],
  ];
  const apps = cases.map(([bytes], i) => h.app('App ' + String(i).padStart(2, '0'), 'com.example.a' + i, 0, bytes));
  const { page, context } = await h.withApps(browser, apps, { storage: { 'sweepio.prefs': '{"order":"name"}' } });
  const sizes = await page.evaluate(() => [...document.querySelectorAll('#list .row')].map((r) => r.querySelector('.size span').textContent));
  assert.deepEqual(sizes, cases.map(([, t]) => t + ' data'));
  await context.close();
});

// The page reaches the host only through __SWEEPIO__: without it the page looks for nothing
// else on the window (no second bridge, no raw channel), and runs its sample mode.
test('without a host bridge the page shows its sample phone and apps', async () => {
  const { page, context, problems } = await h.open(browser, { bridge: false, watchGlobals: true });
  assert.equal(await h.text(page, '#list li.skeleton') !== null, true, 'skeleton rows first');
  await page.clock.runFor(300);
  await h.until(page, () => document.getElementById('phone-name').textContent === 'iPhone');
  await page.clock.runFor(300);
  await h.until(page, () => document.querySelectorAll('#list .row').length === 12);
  assert.equal(await h.text(page, '#phone-name'), 'iPhone');
  assert.equal(await h.text(page, '#phone-sub'), 'iOS 27.2');
  assert.equal(await h.text(page, '#version'), 'preview');
  assert.equal(await page.locator('#list img.icon').count(), 0);
  assert.equal(await page.locator('#list span.icon').count(), 12);
  assert.equal(await page.evaluate(() => document.body.classList.contains('win')), false);
  assert.equal(await page.locator('#win-controls').isHidden(), true);
  assert.equal(await h.text(page, '#figure'), '15.2GB');
  await page.clock.runFor(5000);
  assert.deepEqual(await page.evaluate(() => window.__globalsSeen.slice()), ['__SWEEPIO__']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('with the host bridge the page looks for nothing else on the window', async () => {
  const { page, context, problems } = await h.withApps(browser, h.APPS, { watchGlobals: true });
  await page.click('#list .row >> nth=0');
  await page.clock.runFor(5000);
  assert.deepEqual(await page.evaluate(() => window.__globalsSeen.slice()), []);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the window buttons show on Linux and Windows and drive the window', async () => {
  for (const ua of [h.LINUX_UA, h.WINDOWS_UA]) {
    const { page, context, problems } = await h.withApps(browser, h.APPS, { userAgent: ua });
    assert.equal(await page.evaluate(() => document.body.classList.contains('win')), true, ua);
    assert.equal(await page.locator('#win-controls').isVisible(), true);
    await page.click('[data-win="min"]');
    await page.click('[data-win="max"]');
    await page.click('[data-win="close"]');
    await page.dblclick('.bar', { position: { x: 600, y: 6 } });
    await page.dblclick('.mark');
    await page.dblclick('.pill .nav[data-view="apps"]');
    await h.settleMicrotasks(page);
    // The host's drag handling toggles maximise on a double press; the page adds no second toggle.
    assert.deepEqual(await page.evaluate(() => window.__fake.winOps), ['minimize', 'toggleMaximize', 'close']);
    assert.deepEqual(problems, []);
    await context.close();
  }
  const { page, context } = await h.withApps(browser, h.APPS, { userAgent: h.MAC_UA });
  assert.equal(await page.locator('#win-controls').isHidden(), true);
  assert.equal(await page.evaluate(() => document.body.classList.contains('win')), false);
  await context.close();
});

test('views switch from the nav pill and the dock follows the Apps view', async () => {
  const { page, context } = await h.withApps(browser);
  await page.click('#list .row >> nth=0');
  assert.equal(await page.locator('#dock').evaluate((d) => d.classList.contains('show')), true);
  await page.click('.nav[data-view="settings"]');
  assert.equal(await page.locator('#view-settings').isVisible(), true);
  assert.equal(await page.locator('#view-apps').isHidden(), true);
  assert.equal(await page.locator('#dock').evaluate((d) => d.classList.contains('show')), false);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.nav.on')].map((b) => b.dataset.view)), ['settings']);
  await page.click('.nav[data-view="apps"]');
  assert.equal(await page.locator('#dock').evaluate((d) => d.classList.contains('show')), true);
  await context.close();
});

test('stored preferences are read with defaults, and unreadable ones are ignored', async () => {
  let o = await h.withApps(browser, h.APPS, { storage: { 'sweepio.prefs': '{"order":"name","extra":7}' } });
  assert.equal(await h.text(o.page, '#sort'), 'A to Z');
  assert.equal(await o.page.locator('.switch[data-set="ids"]').getAttribute('aria-checked'), 'true');
  await o.page.click('.nav[data-view="settings"]');
  await o.page.click('.switch[data-set="ids"]');
  assert.deepEqual(JSON.parse(await o.page.evaluate(() => localStorage.getItem('sweepio.prefs'))), { order: 'name', ids: false, extra: 7 });
  await o.context.close();
  o = await h.withApps(browser, h.APPS, { storage: { 'sweepio.prefs': '{not json', 'sweepio.keep': 'null' } });
  assert.equal(await h.text(o.page, '#sort'), 'Largest first');
  assert.equal(await h.text(o.page, '#kept-count'), 'None');
  assert.equal(await o.page.evaluate(() => localStorage.getItem('sweepio.prefs')), '{not json', 'nothing written back');
  await o.context.close();
});

test('the page rests after a minute without input and while hidden', async () => {
  const { page, context } = await h.withApps(browser);
  const rest = () => page.evaluate(() => document.documentElement.classList.contains('rest'));
  assert.equal(await rest(), false);
  await page.clock.runFor(59000);
  assert.equal(await rest(), false);
  await page.clock.runFor(1500);
  assert.equal(await rest(), true);
  await page.keyboard.press('Shift');
  assert.equal(await rest(), false);
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.equal(await rest(), true);
  await context.close();
});

test('the version comes from the host, and a failure shows a dash', async () => {
  let o = await h.withApps(browser, h.APPS, { version: '1.0.0' });
  assert.equal(await h.text(o.page, '#version'), '1.0.0');
  await o.context.close();
  o = await h.withApps(browser, h.APPS, { version: null });
  assert.equal(await h.text(o.page, '#version'), '—');
  await o.context.close();
});

test('the background light draws with WebGL, and without it the picture stays', async () => {
  let o = await h.withApps(browser, h.APPS, { webgl: true, viewport: { width: 800, height: 520 } });
  const state = (page) => page.evaluate(() => ({
    glass: document.documentElement.classList.contains('glass'),
    first: document.body.firstElementChild.id || document.body.firstElementChild.className,
    bg: getComputedStyle(document.querySelector('.bg')).visibility,
  }));
  assert.deepEqual(await state(o.page), { glass: true, first: 'glass', bg: 'hidden' });
  assert.deepEqual(await o.page.evaluate(() => { const c = document.getElementById('glass'); return [c.width, c.height, c.getAttribute('aria-hidden')]; }), [800, 520, 'true']);
  await o.context.close();
  o = await h.withApps(browser);
  assert.deepEqual(await state(o.page), { glass: false, first: 'bg', bg: 'visible' });
  assert.equal(await o.page.evaluate(() => getComputedStyle(document.querySelector('.bg')).backgroundImage.includes('bg.jpg')), true);
  await o.context.close();
});
