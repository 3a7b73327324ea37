'use strict';
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
afterEach(() => h.closeAll());
after(async () => { await browser.close(); });

const row = (id) => `.row[data-id="${id}"]`;
const cls = (page, sel, c) => page.evaluate(([s, k]) => { const e = document.querySelector(s); return !!e && e.classList.contains(k); }, [sel, c]);
const NIGHT = 'com.example.nightshow', WAY = 'com.example.wayfinder', CLIP = 'com.example.clipstream', REEL = 'com.example.reelcutter';

test('locked apps cannot be picked, locking unpicks, and locks outlive a restart', async () => {
  const { page } = await h.withApps(browser);
  await page.click(row(NIGHT));
  await page.click(row(WAY));
  assert.equal(await h.text(page, '#count'), '2 apps2.3 GB');
  await page.hover(row(NIGHT));
  await page.click(row(NIGHT) + ' .lock');
  assert.equal(await cls(page, row(NIGHT), 'kept'), true);
  assert.equal(await cls(page, row(NIGHT), 'on'), false);
  assert.equal(await page.getAttribute(row(NIGHT), 'aria-disabled'), 'true');
  assert.equal(await page.getAttribute(row(NIGHT) + ' .lock', 'aria-label'), 'Unlock Nightshow');
  assert.equal(await h.text(page, '#count'), '1 app700 MB');
  await page.click(row(NIGHT), { force: true });
  assert.equal(await cls(page, row(NIGHT), 'on'), false, 'a locked app is not picked');
  await page.focus(row(NIGHT));
  await page.keyboard.press('Space');
  assert.equal(await cls(page, row(NIGHT), 'on'), false);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('sweepio.keep'))), [NIGHT]);
  await page.click('.nav[data-view="settings"]');
  assert.equal(await h.text(page, '#kept-count'), '1 app');
  assert.equal(await page.locator('#kept-clear').isVisible(), true);

  await page.reload();
  await h.until(page, () => document.querySelectorAll('#list .row').length === 5);
  assert.equal(await cls(page, row(NIGHT), 'kept'), true);
  await page.click('.nav[data-view="settings"]');
  await page.click('#kept-clear');
  assert.equal(await h.text(page, '#kept-count'), 'None');
  assert.equal(await page.locator('#kept-clear').isHidden(), true);
  assert.equal(await cls(page, row(NIGHT), 'kept'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('sweepio.keep')), '[]');
});

test('deleting takes two clicks, and the question goes away after 4 seconds or on Escape', async () => {
  const { page } = await h.withApps(browser);
  await page.click(row(NIGHT));
  assert.equal(await h.text(page, '#del'), 'Free 1.6 GB');
  await page.click('#del');
  assert.equal(await h.text(page, '#del'), 'Delete it and their data?');
  await page.click(row(WAY));
  assert.equal(await h.text(page, '#del'), 'Free 2.3 GB', 'a pick disarms');
  await page.focus(row(CLIP));
  await page.keyboard.press('Enter');
  assert.equal(await h.text(page, '#del'), 'Free 3.0 GB');
  await page.click('#del');
  assert.equal(await h.text(page, '#del'), 'Delete all 3 and their data?');
  await page.clock.runFor(3990);
  assert.equal(await h.text(page, '#del'), 'Delete all 3 and their data?');
  await page.clock.runFor(20);
  assert.equal(await h.text(page, '#del'), 'Free 3.0 GB');
  await page.click('#del');
  await page.keyboard.press('Escape');
  assert.equal(await h.text(page, '#del'), 'Free 3.0 GB');
  await page.click('#del');
  assert.equal(await h.text(page, '#del'), 'Delete all 3 and their data?', 'the next click asks again');
  assert.equal((await h.calls(page, 'uninstall_app')).length, 0);
  await page.click('#clear');
  assert.equal(await cls(page, '#dock', 'show'), false);
  assert.equal(await page.locator('#list .row.on').count(), 0);
});

test('a run deletes one app at a time in the core order and marks a failure on its row', async () => {
  const { page } = await h.withApps(browser, h.APPS, { storage: { 'sweepio.prefs': '{"order":"name","ids":false}' } });
  await page.click(row(WAY));
  await page.click(row(CLIP));
  await page.click(row(NIGHT));
  await page.fill('#q', 'way');
  await page.clock.runFor(100);
  await page.click('#del');
  await page.click('#del');
  assert.equal(await page.isDisabled('#del'), true);
  assert.equal(await page.isDisabled('#clear'), true);
  const order = [];
  let c = await h.nextCall(page, 'uninstall_app');
  order.push(c.args);
  assert.equal(await h.text(page, '#del'), 'Deleting Nightshow');
  assert.equal((await h.calls(page, 'uninstall_app')).length, 1, 'one request at a time');
  await h.answer(page, c.id, null);
  c = await h.nextCall(page, 'uninstall_app');
  order.push(c.args);
  assert.equal(await h.text(page, '#del'), 'Deleting Wayfinder Maps');
  assert.equal(await cls(page, row(WAY), 'busy'), true);
  await h.fail(page, c.id, 'ApplicationVerificationFailed');
  c = await h.nextCall(page, 'uninstall_app');
  order.push(c.args);
  assert.equal(await h.text(page, '#del'), 'Deleting clipstream');
  await h.answer(page, c.id, null);
  assert.deepEqual(order, [NIGHT, WAY, CLIP].map((id) => ({ udid: h.IPHONE.udid, bundleId: id })));
  // The failed row is rebuilt unpicked with its error, shown even with ids hidden.
  await h.until(page, () => !!document.querySelector('.row .id.err'));
  assert.equal(await h.text(page, row(WAY) + ' .id'), 'Not deleted: ApplicationVerificationFailed');
  assert.equal(await page.locator(row(WAY) + ' .id').isVisible(), true);
  assert.equal(await cls(page, row(WAY), 'on'), false);
  assert.equal(await cls(page, '#dock', 'show'), true, 'the dock stays until the run ends');
  await page.clock.runFor(650 + 600 + 50);
  await h.until(page, () => !document.getElementById('dock').classList.contains('show'));
  assert.equal(await h.text(page, '#figure'), '9.6GB');
  assert.equal(await h.text(page, '#figure-sub'), 'in 3 apps you installed. Pick the ones you can let go.');
  assert.equal(await h.text(page, '#nav-count'), '3');
  assert.equal(await h.text(page, '#stack-small'), 'GB used');
  assert.deepEqual(await h.texts(page, '#list .row .name'), ['Wayfinder Maps']);
  await page.fill('#q', '');
  await page.clock.runFor(100);
  assert.deepEqual(await h.texts(page, '#list .row .name'), ['Frontline Siege', 'Reel Cutter', 'Wayfinder Maps']);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('sweepio.history'))).map((e) => e.bundle_id), [CLIP, NIGHT]);
  assert.equal(await h.text(page, '#nav-history'), '2');
});

test('a full storage does not turn a deletion into a failure', async () => {
  const { page } = await h.withApps(browser, h.APPS, { fullStorage: 'sweepio.history', auto: { uninstall_app: { value: null } } });
  await page.click(row(REEL));
  await page.click('#del');
  await page.click('#del');
  await page.clock.runFor(250);
  await h.until(page, () => !document.querySelector('.row[data-id="com.example.reelcutter"]'));
  assert.equal(await page.locator('.row .id.err').count(), 0);
  assert.equal(await h.text(page, '#nav-history'), '1');
  await page.clock.runFor(1300);
  await page.click('.nav[data-view="history"]');
  assert.deepEqual(await h.texts(page, '#history .name'), ['Reel Cutter']);
});

test('deleting every app ends with Nothing to clear, and reduced motion changes at once', async () => {
  const two = [h.app('One', 'a.1', 1.5e9, 0), h.app('Two', 'a.2', 0.5e9, 0)];
  const { page } = await h.withApps(browser, two, { reducedMotion: 'reduce', auto: { uninstall_app: { value: null } } });
  await page.click(row('a.1'));
  await page.click(row('a.2'));
  await page.click('#del');
  await page.click('#del');
  // The page's frames stand still: each count is one paint, at once.
  await h.until(page, () => document.getElementById('figure').firstChild.nodeValue === '1');
  assert.equal(await h.text(page, '#figure'), '1KB');
  assert.equal(await h.text(page, '#stack-small'), 'KB');
  await page.clock.runFor(640);
  assert.equal(await cls(page, '#dock', 'show'), true);
  await page.clock.runFor(10 + 290);
  assert.equal(await cls(page, '#dock', 'show'), true, 'the drawing lifts for 300 ms');
  await page.clock.runFor(20);
  await h.until(page, () => !!document.querySelector('#list .state'));
  assert.equal(await h.text(page, '#list h2'), 'Nothing to clear');
  assert.equal(await h.text(page, '#stack-big'), '–');
  assert.equal(await h.text(page, '#stack-small'), 'no apps');
  assert.equal(await cls(page, '#dock', 'show'), false);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.bg')).animationName), 'none');
});

// Starts a run over one app and leaves its uninstall request waiting: { id } of the request.
async function startRun(page, id) {
  await page.click(row(id));
  await page.click('#del');
  await page.click('#del');
  return h.nextCall(page, 'uninstall_app');
}

test('a deletion that ends after a Refresh leaves the new list without the app', async () => {
  const { page } = await h.withApps(browser);
  const c = await startRun(page, NIGHT);
  await page.click('#refresh');
  await h.until(page, () => document.querySelectorAll('#list .row').length === 5, null, 'the reloaded list');
  assert.equal(await cls(page, row(NIGHT), 'busy'), true, 'the app being deleted is drawn dimmed in the new list');
  await h.answer(page, c.id, null);
  await page.clock.runFor(250);
  await h.until(page, () => !document.querySelector('.row[data-id="com.example.nightshow"]'), null, 'the row to leave');
  await page.clock.runFor(650 + 600 + 50);
  await h.until(page, () => !document.getElementById('dock').classList.contains('show'), null, 'the end of the run');
  assert.equal(await h.text(page, '#nav-count'), '4');
  assert.equal(await h.text(page, '#figure'), '10.3GB');
  assert.equal(await h.text(page, '#figure-sub'), 'in 4 apps you installed. Pick the ones you can let go.');
  await page.fill('#q', 'night');
  await page.clock.runFor(100);
  assert.equal(await h.text(page, '#list h2'), 'No match');
  await page.fill('#q', '');
  await page.clock.runFor(100);
  await page.click(row(CLIP));
  await page.click('#del');
  await page.click('#del');
  const again = await h.nextCall(page, 'uninstall_app', c.id);
  assert.deepEqual(again.args, { udid: h.IPHONE.udid, bundleId: CLIP }, 'the deleted app is not sent again');
});

test('a deletion that ends after a Refresh chose another phone leaves that phone\'s list alone', async () => {
  const pixelApps = [h.app('Nightshow', NIGHT, 1e8, 1e8), h.app('Signal', 'org.thoughtcrime.securesms', 2e8, 3e8)];
  const { page } = await h.withApps(browser, h.APPS, {
    auto: { list_apps: { byUdid: { [h.IPHONE.udid]: { value: h.APPS }, [h.PIXEL.udid]: { value: pixelApps } } } },
  });
  const c = await startRun(page, NIGHT);
  // The iPhone is unplugged: the Refresh shows the Android phone, which has an app of the same id.
  await page.evaluate((p) => { window.__fake.auto.list_devices = { value: [p] }; }, h.PIXEL);
  await page.click('#refresh');
  await h.until(page, () => document.getElementById('phone-name').textContent === 'Pixel 9' && document.querySelectorAll('#list .row').length === 2);
  assert.equal(await cls(page, row(NIGHT), 'busy'), false, 'the other phone\'s app is not being deleted');
  await h.answer(page, c.id, null);
  await page.clock.runFor(650 + 600 + 300);
  await h.until(page, () => !document.getElementById('dock').classList.contains('show'), null, 'the end of the run');
  assert.deepEqual(await h.texts(page, '#list .row .name'), ['Signal', 'Nightshow']);
  assert.equal(await h.text(page, '#nav-count'), '2');
  assert.equal(await h.text(page, '#figure'), '700MB');
  assert.deepEqual((await h.calls(page, 'uninstall_app')).map((x) => x.args), [{ udid: h.IPHONE.udid, bundleId: NIGHT }]);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('sweepio.history')))[0].bytes, 1.58e9);
});

test('a deletion that ends after a Refresh showed a card leaves the card as it is', async () => {
  // What the Refresh finds: no phone, the same phone waiting to be unlocked, or a phone it cannot read.
  const cases = [
    ['no phone', { list_devices: { value: [] } }, 'Plug in your phone'],
    ['a phone to unlock', { list_devices: { value: [Object.assign({}, h.IPHONE, { note: 'Unlock the iPhone and tap Trust' })] } }, 'Almost there'],
    ['an unreadable phone', { list_apps: { error: 'Lost connection to the phone' } }, 'Could not read the phone'],
  ];
  for (const [what, auto, title] of cases) {
    const { page, context } = await h.withApps(browser);
    const c = await startRun(page, NIGHT);
    await page.evaluate((a) => Object.assign(window.__fake.auto, a), auto);
    await page.click('#refresh');
    await h.until(page, (t) => document.querySelector('#list h2') && document.querySelector('#list h2').textContent === t, title, 'the card');
    const shown = () => page.evaluate(() => ['list', 'figure', 'figure-sub', 'nav-count'].map((id) => document.getElementById(id).innerHTML));
    const before = await shown();
    await h.answer(page, c.id, null);
    await page.clock.runFor(650 + 600 + 300);
    await h.until(page, () => !document.getElementById('dock').classList.contains('show'), null, 'the end of the run');
    assert.deepEqual(await shown(), before, what);
    assert.deepEqual(await h.texts(page, '#list h2'), [title], what);
    assert.equal(await page.isDisabled('#del'), false, what);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('sweepio.history'))).map((e) => e.bundle_id), [NIGHT], what);
    await context.close();
  }
});

test('the label under the drawing ends with the total used even when frames come late', async () => {
  const { page } = await h.withApps(browser, h.APPS, { auto: { uninstall_app: { value: null } } });
  await page.click(row(REEL));
  // From here on the page's display frames are held back, as in a hidden or minimised window.
  await page.evaluate(() => {
    window.__held = [];
    window.requestAnimationFrame = (cb) => window.__held.push(cb);
  });
  await page.click('#del');
  await page.click('#del');
  await page.clock.runFor(250);
  await page.clock.runFor(650 + 600 + 50);
  await h.until(page, () => !document.getElementById('dock').classList.contains('show'), null, 'the end of the run');
  assert.equal(await h.text(page, '#stack-big'), '9.0');
  assert.equal(await h.text(page, '#stack-small'), 'GB used');
  // The frames arrive at last, far enough apart for every count to reach its end.
  assert.ok(await page.evaluate(() => window.__held.length) > 0, 'counts were waiting for frames');
  await page.evaluate(() => {
    for (const now of [1e6, 1e6 + 1000, 1e6 + 2000]) for (const cb of window.__held.splice(0)) cb(now);
  });
  assert.equal(await h.text(page, '#stack-big'), '9.0');
  assert.equal(await h.text(page, '#stack-small'), 'GB used');
  assert.equal(await h.text(page, '#figure'), '9.0GB');
});
