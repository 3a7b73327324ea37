'use strict';
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
afterEach(() => h.closeAll());
after(async () => { await browser.close(); });

const names = (page) => h.texts(page, '#list .row .name');
const type = async (page, q) => {
  await page.fill('#q', q);
  await page.clock.runFor(100);
};

test('the hero shows the total and the number of apps', async () => {
  const { page } = await h.withApps(browser);
  assert.equal(await h.text(page, '#figure'), '11.9GB');
  assert.equal(await h.text(page, '#figure small'), 'GB');
  assert.equal(await h.text(page, '#figure-sub'), 'in 5 apps you installed. Pick the ones you can let go.');
  assert.equal(await h.text(page, '#nav-count'), '5');
  assert.equal(await h.text(page, '#stack-big'), '11.9');
  assert.equal(await h.text(page, '#stack-small'), 'GB used');
  assert.equal(await h.text(page, '#strip-key'), 'Pick apps to light their share');
  assert.equal(await page.isEnabled('#q'), true);
  const row = await page.evaluate(() => {
    const r = document.querySelector('#list .row');
    return { id: r.dataset.id, role: r.getAttribute('role'), tab: r.tabIndex, checked: r.getAttribute('aria-checked'),
      size: r.querySelector('.size').textContent, idLine: r.querySelector('.id').textContent,
      lock: r.querySelector('.lock').getAttribute('aria-label'), title: r.querySelector('.lock').title };
  });
  assert.deepEqual(row, { id: 'com.example.frontline', role: 'checkbox', tab: 0, checked: 'false', size: '6.0 GB1.9 GB data',
    idLine: 'com.example.frontline', lock: 'Keep Frontline Siege', title: 'Keep: never pick this app' });
});

test('search matches names and ids, trimmed and in any case, after a pause in typing', async () => {
  const { page } = await h.withApps(browser);
  await page.fill('#q', '  MAPS ');
  await page.clock.runFor(70);
  assert.equal((await names(page)).length, 5, 'not yet rebuilt');
  await page.clock.runFor(20);
  assert.deepEqual(await names(page), ['Wayfinder Maps']);
  await type(page, 'reelcutter');
  assert.deepEqual(await names(page), ['Reel Cutter']);
  await type(page, ' Zebra ');
  assert.equal(await h.text(page, '#list h2'), 'No match');
  assert.equal(await h.text(page, '#list p'), 'No app name or id contains “zebra”.');
  await type(page, '<b>"x\'');
  assert.equal(await h.text(page, '#list p'), 'No app name or id contains “<b>"x\'”.');
  assert.equal(await page.locator('#list p b').count(), 0);
});

test('the order button switches between size and name order and is kept', async () => {
  const same = [h.app('beta', 'b.same1', 1e9, 0), h.app('Alpha', 'a.same2', 1e9, 0), h.app('Émile', 'e.x', 5e8, 0), h.app('zed', 'z.x', 2e9, 0)];
  const { page } = await h.withApps(browser, same);
  assert.deepEqual(await names(page), ['zed', 'beta', 'Alpha', 'Émile'], 'equal sizes keep the core order');
  await page.click('#sort');
  assert.equal(await h.text(page, '#sort'), 'A to Z');
  assert.deepEqual(await names(page), ['Alpha', 'beta', 'Émile', 'zed']);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('sweepio.prefs'))).order, 'name');
  assert.equal(await page.getAttribute('[data-order="name"]', 'aria-pressed'), 'true');
  await page.click('#sort');
  assert.equal(await h.text(page, '#sort'), 'Largest first');
});

test('a phone without apps shows Nothing to clear whatever the search', async () => {
  const { page } = await h.withApps(browser, []);
  assert.equal(await h.text(page, '#list h2'), 'Nothing to clear');
  assert.equal(await h.text(page, '#figure-sub'), 'in 0 apps you installed. Pick the ones you can let go.');
  assert.equal(await h.text(page, '#nav-count'), '');
  assert.equal(await h.text(page, '#stack-big'), '–');
  assert.equal(await h.text(page, '#stack-small'), 'no apps');
  await type(page, 'x');
  assert.equal(await h.text(page, '#list h2'), 'Nothing to clear');
  assert.equal((await h.calls(page, 'app_icons')).length, 0);
});

test('icons are asked for largest first and placed as their events arrive', async () => {
  const { page } = await h.withApps(browser);
  const [req] = await h.calls(page, 'app_icons');
  assert.deepEqual(req.args, {
    udid: h.IPHONE.udid,
    bundleIds: ['com.example.frontline', 'com.example.reelcutter', 'com.example.nightshow', 'com.example.wayfinder', 'com.example.clipstream'],
    versions: ['1.0', '1.0', '1.0', '', '1.0'],
  });
  const png = (n) => 'data:image/png;base64,iVBORw0KGgo' + n;
  await h.emit(page, 'app-icon', { udid: 'other-phone', bundle_id: 'com.example.frontline', data: png('A') });
  await h.emit(page, 'app-icon', { udid: h.IPHONE.udid, bundle_id: 'com.unknown', data: png('B') });
  assert.equal(await page.locator('#list img.icon').count(), 0);
  await type(page, 'reel');
  await h.emit(page, 'app-icon', { udid: h.IPHONE.udid, bundle_id: 'com.example.frontline', data: png('C') });
  await h.emit(page, 'app-icon', { udid: h.IPHONE.udid, bundle_id: 'com.example.reelcutter', data: png('D') });
  await h.emit(page, 'app-icon', { udid: h.IPHONE.udid, bundle_id: 'com.example.reelcutter', data: png('E') });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#list img.icon')].map((i) => [i.closest('.row').dataset.id, i.getAttribute('src'), i.alt])),
    [['com.example.reelcutter', png('D'), '']]);
  await type(page, '');
  // The icon that arrived while its row was hidden shows once the row is built.
  assert.equal(await page.getAttribute('.row[data-id="com.example.frontline"] img.icon', 'src'), png('C'));
  assert.equal(await page.locator('#list span.icon').count(), 3);
});

test('names and ids from the phone are shown as text, never as markup', async () => {
  const hostile = [
    h.app('<img src=x onerror="window.__pwned=1">', 'com.evil."><script>window.__pwned=2</script>', 3e9, 1e9),
    h.app('Tom & Jerry\'s "Quest"', "it's.a.trap'", 1e9, 0),
  ];
  const { page, problems } = await h.withApps(browser, hostile);
  assert.deepEqual(await names(page), ['<img src=x onerror="window.__pwned=1">', 'Tom & Jerry\'s "Quest"']);
  assert.deepEqual(await h.texts(page, '#list .row .id'), ['com.evil."><script>window.__pwned=2</script>', "it's.a.trap'"]);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#list .row')].map((r) => r.dataset.id)),
    ['com.evil."><script>window.__pwned=2</script>', "it's.a.trap'"]);
  assert.equal(await page.locator('#list img, #list script').count(), 0);
  await page.click('#list .row >> nth=0');
  assert.equal(await page.getAttribute('#list .row >> nth=0', 'aria-checked'), 'true');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(problems, []);
});

test('a stack of apps lights the storage drawing by the picked share', async () => {
  const thirds = [h.app('One', 'a.1', 1e9, 0), h.app('Two', 'a.2', 1e9, 0), h.app('Three', 'a.3', 1e9, 0)];
  const { page } = await h.withApps(browser, thirds);
  const tiers = () => page.evaluate(() => [...document.querySelectorAll('.tier')].map((g) => [
    g.style.getPropertyValue('--i'), g.querySelector('.lit').getAttribute('stroke-dasharray'), g.classList.contains('touched'),
    [...g.querySelectorAll('.slot')].map((s) => s.classList.contains('on')).join(','),
    [...g.querySelectorAll('.slot')].map((s) => s.getAttribute('y')).join(',')]));
  // Painted from the bottom tier up.
  assert.deepEqual(await tiers(), [
    ['0', '0.00 100', false, 'false,false', '125.75,122.70'],
    ['1', '0.00 100', false, 'false,false', '87.75,84.70'],
    ['2', '0.00 100', false, 'false,false', '49.75,46.70']]);
  await page.click('.row[data-id="a.1"]');
  await page.click('.row[data-id="a.2"]');
  assert.deepEqual((await tiers()).map((t) => t.slice(1, 4)), [
    ['0.00 100', false, 'false,false'], ['100.00 100', true, 'true,true'], ['100.00 100', true, 'true,true']]);
  assert.equal(await page.evaluate(() => document.getElementById('stack').classList.contains('idle')), false);
  assert.equal(await h.text(page, '#stack-big'), '2.0');
  assert.equal(await h.text(page, '#stack-small'), 'GB to free');
  assert.equal(await h.text(page, '#strip-key'), '2.0 GB to free1.0 GB stays');
});

test('the storage drawing lights, lifts and resets as its share says', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const { page } = await h.withApps(browser, h.APPS, { reducedMotion });
    await page.evaluate(() => {
      const host = document.createElement('div');
      host.className = 'stack';
      host.id = 'scratch';
      document.body.append(host);
      window.__s = StorageStack(host);
    });
    const state = () => page.evaluate(() => [...document.querySelectorAll('#scratch .tier')].reverse().map((g) => [
      g.querySelector('.lit').getAttribute('stroke-dasharray'),
      ['touched', 'lift', 'fade', 'settle'].filter((c) => g.classList.contains(c)).join(' '),
      [...g.querySelectorAll('.slot')].map((s) => (s.classList.contains('on') ? 1 : 0)).join('')]));
    await page.evaluate(() => window.__s.set(0.34));
    assert.deepEqual(await state(), [['100.00 100', 'touched', '11'], ['2.00 100', 'touched', '10'], ['0.00 100', '', '00']]);
    await page.evaluate(() => window.__s.set(7));
    assert.deepEqual((await state()).map((t) => t[2]), ['11', '11', '11']);
    await page.evaluate(() => window.__s.set(-1));
    assert.deepEqual((await state()).map((t) => t[0]), ['0.00 100', '0.00 100', '0.00 100']);
    await page.evaluate(() => { window.__s.set(0.5); window.__s.busy(true); });
    assert.equal(await page.evaluate(() => document.getElementById('scratch').classList.contains('busy')), true);
    await page.evaluate(() => { window.__s.busy(false); window.__done = false; window.__s.lift().then(() => { window.__done = true; }); });
    assert.deepEqual((await state()).map((t) => t[1]), ['touched lift', 'touched fade', '']);
    const wait = reducedMotion === 'reduce' ? 300 : 600;
    await page.clock.runFor(wait - 10);
    assert.equal(await page.evaluate(() => window.__done), false);
    await page.clock.runFor(20);
    await h.until(page, () => window.__done);
    assert.deepEqual(await state(), [['0.00 100', 'settle', '00'], ['0.00 100', 'settle', '00'], ['0.00 100', 'settle', '00']]);
    const lifted = await page.evaluate(() => {
      const g = document.querySelector('#scratch .tier');
      g.classList.add('lift');
      return getComputedStyle(g).transform;
    });
    assert.equal(lifted === 'none', reducedMotion === 'reduce', 'a lifted tier only fades with reduced motion');
    await h.closeAll();
  }
});
