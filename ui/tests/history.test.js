'use strict';
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
afterEach(() => h.closeAll());
after(async () => { await browser.close(); });

const row = (id) => `.row[data-id="${id}"]`;
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('sweepio.history')));

// Picks the apps, confirms twice and lets the run finish (uninstall answered automatically).
async function deleteApps(page, ids) {
  for (const id of ids) await page.click(row(id));
  await page.click('#del');
  await page.click('#del');
  for (let i = 0; i < ids.length; i++) await page.clock.runFor(300);
  await h.until(page, (n) => window.__fake.log.filter((x) => x.cmd === 'uninstall_app').length >= n, ids.length);
  await page.clock.runFor(1400);
}

test('an iPhone entry finds its App Store page and its button opens it', async () => {
  const lookups = [];
  const { page, requests } = await h.withApps(browser, h.APPS, {
    auto: { uninstall_app: { value: null } },
    lookup: (url) => { lookups.push(url); return { body: { resultCount: 1, results: [{ trackViewUrl: 'https://apps.apple.com/gb/app/reel-cutter/id123?uo=4' }] } }; },
  });
  await h.emit(page, 'app-icon', { udid: h.IPHONE.udid, bundle_id: 'com.example.reelcutter', data: 'data:image/png;base64,AAAA' });
  await deleteApps(page, ['com.example.reelcutter']);
  await h.until(page, () => (JSON.parse(localStorage.getItem('sweepio.history')) || [])[0]?.looked === true);
  assert.deepEqual(lookups, ['https://itunes.apple.com/lookup?bundleId=com.example.reelcutter']);
  const [e] = await stored(page);
  assert.deepEqual(Object.keys(e), ['name', 'bundle_id', 'android', 'bytes', 'at', 'icon', 'url', 'looked']);
  assert.equal(e.android, false);
  assert.equal(e.bytes, 2.92e9);
  assert.equal(e.icon, 'data:image/png;base64,AAAA');
  assert.equal(e.url, 'https://apps.apple.com/gb/app/reel-cutter/id123?uo=4');
  await page.click('.nav[data-view="history"]');
  assert.equal(await h.text(page, '#history .row .id'), `${await page.evaluate((at) => new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', year: 'numeric' }).format(new Date(at)), e.at)} · 2.9 GB`);
  assert.equal(await page.getAttribute('#history img.icon', 'src'), 'data:image/png;base64,AAAA');
  await page.evaluate(() => { window.__fake.auto.open_store = { value: null }; });
  await page.click('#history button:has-text("App Store")');
  await h.settleMicrotasks(page);
  assert.deepEqual((await h.calls(page, 'open_store')).map((x) => x.args), [{ url: e.url }]);
  await page.evaluate(() => { window.__fake.auto.open_store = { error: 'Not a store link' }; });
  await page.click('#history button[data-store]');
  await h.until(page, () => document.querySelector('#history button[data-store]').textContent === 'Could not open');
  assert.deepEqual(requests.refused, []);
});

test('an Android entry gets its Google Play page at once, with nothing sent', async () => {
  const { page, requests } = await h.withApps(browser, [h.app('Signal', 'org.thoughtcrime.securesms', 2e8, 3e8), h.app('Ünïcode & co', 'com.ex.a b', 1e8, 0)],
    { phone: h.PIXEL, auto: { uninstall_app: { value: null }, open_store: { value: null } } });
  await deleteApps(page, ['org.thoughtcrime.securesms', 'com.ex.a b']);
  const entries = await stored(page);
  assert.deepEqual(entries.map((e) => [e.android, e.looked, e.url]), [
    [true, true, 'https://play.google.com/store/apps/details?id=com.ex.a%20b'],
    [true, true, 'https://play.google.com/store/apps/details?id=org.thoughtcrime.securesms']]);
  await page.click('.nav[data-view="history"]');
  assert.deepEqual(await h.texts(page, '#history button[data-store]'), ['Google Play', 'Google Play']);
  assert.deepEqual(requests.lookups, []);
  assert.deepEqual(requests.refused, []);
});

test('a store button opens the page of its own entry even after the list has changed', async () => {
  const A = h.app('Alpha', 'com.ex.alpha', 3e9, 0), B = h.app('Beta', 'com.ex.beta', 1e9, 0);
  const { page } = await h.withApps(browser, [A, B], { phone: h.PIXEL, auto: { open_store: { value: null } } });
  await page.click(row(A.bundle_id));
  await page.click(row(B.bundle_id));
  await page.click('#del');
  await page.click('#del');
  let c = await h.nextCall(page, 'uninstall_app');
  await h.answer(page, c.id, null);
  c = await h.nextCall(page, 'uninstall_app', c.id);
  // History is opened while the run goes on; Beta's entry arrives after it was drawn.
  await page.click('.nav[data-view="history"]');
  assert.deepEqual(await h.texts(page, '#history .name'), ['Alpha']);
  await h.answer(page, c.id, null);
  await h.until(page, () => (JSON.parse(localStorage.getItem('sweepio.history')) || []).length === 2);
  assert.deepEqual(await h.texts(page, '#history .name'), ['Alpha'], 'drawn again only at the next rendering');
  await page.click('#history button[data-store]');
  await h.settleMicrotasks(page);
  assert.deepEqual((await h.calls(page, 'open_store')).map((x) => x.args.url), ['https://play.google.com/store/apps/details?id=com.ex.alpha']);
});

test('lookups: no results means not in the store, and a failed lookup is tried again', async () => {
  let online = false;
  const entries = [
    { name: 'Gone', bundle_id: 'com.ex.gone', android: false, bytes: 5e8, at: Date.parse('2026-03-01T10:00:00Z'), icon: null, url: null, looked: false },
    { name: 'Offline', bundle_id: 'com.ex.offline', android: false, bytes: 7e8, at: Date.parse('2026-02-01T10:00:00Z'), icon: null, url: null, looked: false },
  ];
  const { page, requests } = await h.withApps(browser, h.APPS, {
    storage: { 'sweepio.history': JSON.stringify(entries) },
    lookup: (url) => {
      if (url.endsWith('com.ex.gone')) return { body: { resultCount: 0, results: [] } };
      if (!online) return null;
      return { status: 404, body: { results: [{ trackViewUrl: 'https://apps.apple.com/app/id42' }] } };
    },
  });
  assert.equal(await h.text(page, '#nav-history'), '2');
  await page.click('.nav[data-view="history"]');
  await h.until(page, () => document.querySelector('#history .row .val')?.textContent === 'Not in the App Store');
  assert.equal(await h.text(page, '#history .row:nth-child(2) .val'), 'Looking it up…');
  const asked = (id) => requests.lookups.filter((u) => u === 'https://itunes.apple.com/lookup?bundleId=' + id).length;
  assert.equal(asked('com.ex.gone'), 1);
  online = true;
  await page.click('.nav[data-view="apps"]');
  await page.click('.nav[data-view="history"]');
  await h.until(page, () => document.querySelectorAll('#history button[data-store]').length === 1);
  assert.equal(asked('com.ex.gone'), 1, 'the answered entry is not asked again');
  assert.ok(asked('com.ex.offline') >= 2);
  assert.equal(await h.text(page, '#history .row:nth-child(1) .val'), 'Not in the App Store');
  assert.equal((await stored(page))[1].url, 'https://apps.apple.com/app/id42');
});

test('the history keeps 200 entries, one per app, without oversized icons', async () => {
  const old = Array.from({ length: 200 }, (_, i) => ({
    name: 'Old ' + i, bundle_id: i === 50 ? 'com.example.nightshow' : 'com.old.' + i, android: true, bytes: 1e6,
    at: Date.parse('2026-01-01T00:00:00Z') - i * 1000, icon: null, url: 'https://play.google.com/store/apps/details?id=x' + i, looked: true,
  }));
  const { page } = await h.withApps(browser, h.APPS, { phone: h.PIXEL, storage: { 'sweepio.history': JSON.stringify(old) }, auto: { uninstall_app: { value: null } } });
  await h.emit(page, 'app-icon', { udid: h.PIXEL.udid, bundle_id: 'com.example.nightshow', data: 'data:image/png;base64,' + 'A'.repeat(60000 - 22) });
  await h.emit(page, 'app-icon', { udid: h.PIXEL.udid, bundle_id: 'com.example.clipstream', data: 'data:image/png;base64,' + 'A'.repeat(59999 - 22) });
  await deleteApps(page, ['com.example.nightshow']);
  let list = await stored(page);
  assert.equal(list.length, 200);
  assert.equal(list[0].bundle_id, 'com.example.nightshow');
  assert.equal(list[0].icon, null);
  assert.equal(list.filter((e) => e.bundle_id === 'com.example.nightshow').length, 1);
  assert.equal(list[199].bundle_id, 'com.old.199');
  await deleteApps(page, ['com.example.clipstream']);
  list = await stored(page);
  assert.equal(list.length, 200);
  assert.equal(list[0].icon.length, 59999);
  assert.equal(list[199].bundle_id, 'com.old.198', 'the oldest entry falls off');
});

test('clearing the history takes two clicks within 3 seconds', async () => {
  const entries = [{ name: 'Gone', bundle_id: 'com.ex.gone', android: true, bytes: 5e8, at: 0, icon: null, url: null, looked: true }];
  const { page } = await h.withApps(browser, h.APPS, { storage: { 'sweepio.history': JSON.stringify(entries) } });
  await page.click('.nav[data-view="settings"]');
  await page.click('#history-clear');
  assert.equal(await h.text(page, '#history-clear'), 'Clear it?');
  await page.clock.runFor(3000);
  assert.equal(await h.text(page, '#history-clear'), 'Clear history');
  assert.equal(await h.text(page, '#nav-history'), '1');
  await page.click('#history-clear');
  await page.clock.runFor(1000);
  await page.click('#history-clear');
  assert.equal(await h.text(page, '#history-clear'), 'Cleared');
  assert.equal(await h.text(page, '#nav-history'), '');
  assert.deepEqual(await stored(page), []);
  await page.clock.runFor(2000);
  assert.equal(await h.text(page, '#history-clear'), 'Clear history');
  await page.click('.nav[data-view="history"]');
  assert.equal(await h.text(page, '#history h2'), 'Nothing yet');
});

test('settings: the id switch hides id lines and the order buttons set the order', async () => {
  const { page } = await h.withApps(browser);
  await page.click('.nav[data-view="settings"]');
  await page.click('.switch[data-set="ids"]');
  assert.equal(await page.getAttribute('.switch[data-set="ids"]', 'aria-checked'), 'false');
  assert.equal(await page.evaluate(() => document.body.classList.contains('no-ids')), true);
  await page.click('[data-order="name"]');
  assert.equal(await page.getAttribute('[data-order="name"]', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('[data-order="size"]', 'aria-pressed'), 'false');
  await page.click('.nav[data-view="apps"]');
  assert.equal(await page.locator('#list .row .id >> nth=0').isHidden(), true);
  assert.deepEqual(await h.texts(page, '#list .row .name'), ['clipstream', 'Frontline Siege', 'Nightshow', 'Reel Cutter', 'Wayfinder Maps']);
  assert.equal(await h.text(page, '#sort'), 'A to Z');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('sweepio.prefs'))), { order: 'name', ids: false });
});

test('stored entries of another shape are skipped, and the rest show', async () => {
  const entry = (name, id) => ({ name, bundle_id: id, android: true, bytes: 2e9, at: Date.UTC(2026, 2, 1), icon: null,
    url: 'https://play.google.com/store/apps/details?id=' + id, looked: true });
  // Times no date can hold (past 8.64e15 ms either way) show without a date; the last one that
  // can is still shown with it.
  const at = (name, id, time) => Object.assign(entry(name, id), { at: time });
  const history = [null, entry('Signal', 'org.signal'), 7, 'x', [], Object.assign(entry('Bad', 'a.b'), { bytes: '2' }),
    Object.assign(entry('No kind', 'a.c'), { android: undefined }), at('Far', 'a.far', 1e20), at('Before', 'a.before', -1e17),
    at('Edge', 'a.edge', 8.64e15), at('Past edge', 'a.past', 8.64e15 + 1), entry('Maps', 'com.maps')];
  const { page, problems } = await h.withApps(browser, h.APPS, { storage: { 'sweepio.history': JSON.stringify(history) } });
  assert.equal(await h.text(page, '#nav-history'), '6');
  await page.click('.nav[data-view="history"]');
  assert.deepEqual(await h.texts(page, '#history .row .name'), ['Signal', 'Far', 'Before', 'Edge', 'Past edge', 'Maps']);
  const day = (time) => page.evaluate((t) => new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', year: 'numeric' }).format(new Date(t)), time);
  const march = await day(Date.UTC(2026, 2, 1));
  assert.deepEqual(await h.texts(page, '#history .row .id'),
    [`${march} · 2.0 GB`, '2.0 GB', '2.0 GB', `${await day(8.64e15)} · 2.0 GB`, '2.0 GB', `${march} · 2.0 GB`]);
  assert.deepEqual(await h.texts(page, '#history button[data-store]'), Array(6).fill('Google Play'));
  assert.deepEqual(problems, []);
  assert.equal(await page.evaluate(() => localStorage.getItem('sweepio.history')), JSON.stringify(history), 'nothing written back');
});
