'use strict';
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
afterEach(() => h.closeAll());
after(async () => { await browser.close(); });

const HOSTILE = '<img src=x onerror="window.__pwned=1">\'"&<script>window.__pwned=2</script>';

test('with no phone the set-up card shows and the page looks again every 3 seconds', async () => {
  const { page } = await h.open(browser, { bridge: {} });
  let c = await h.nextCall(page, 'list_devices');
  await h.answer(page, c.id, []);
  await h.until(page, () => !!document.querySelector('#list .setup'));
  assert.equal(await h.text(page, '#phone-name'), 'No phone');
  assert.equal(await h.text(page, '#phone-sub'), 'Connect with a cable');
  assert.equal(await page.evaluate(() => document.getElementById('dot').classList.contains('live')), false);
  assert.equal(await page.evaluate(() => document.body.classList.contains('nodev')), true);
  assert.equal(await h.text(page, '#list h2'), 'Plug in your phone');
  assert.deepEqual(await h.texts(page, '#setup-ios + ol li'), [
    'Connect the iPhone with a USB cable.', 'Unlock the iPhone.', 'Tap Trust This Computer and enter your passcode.',
    'Still nothing? Try another cable or port.']);
  assert.equal(await page.locator('#list .setup-note').count(), 0, 'no driver note off Windows');
  assert.equal(await page.locator('#list a[data-store]').count(), 0);

  await page.clock.runFor(2900);
  assert.equal((await h.calls(page, 'list_devices')).length, 1);
  await page.clock.runFor(200);
  c = await h.nextCall(page, 'list_devices');
  await h.fail(page, c.id, 'usbmuxd: connection refused');
  await page.clock.runFor(3000);
  c = await h.nextCall(page, 'list_devices');
  await h.answer(page, c.id, [h.IPHONE]);
  // A phone was found: a whole load follows.
  c = await h.nextCall(page, 'list_devices');
  await h.answer(page, c.id, [h.IPHONE]);
  c = await h.nextCall(page, 'list_apps');
  assert.deepEqual(c.args, { udid: h.IPHONE.udid });
  await h.answer(page, c.id, h.APPS);
  await h.until(page, () => document.querySelectorAll('#list .row').length === 5);
  assert.equal(await h.text(page, '#phone-name'), 'Ada’s iPhone');
  assert.equal(await page.evaluate(() => document.body.classList.contains('nodev')), false);
});

test('on Windows the set-up card adds the Apple Devices step and the driver note', async () => {
  const { page } = await h.open(browser, { userAgent: h.WINDOWS_UA, bridge: { auto: { list_devices: { value: [] }, open_store: { value: null } } } });
  await h.until(page, () => !!document.querySelector('#list .setup'));
  const steps = await h.texts(page, '#setup-ios + ol li');
  assert.equal(steps.length, 5);
  assert.equal(steps[0], 'Install Apple Devices from the Microsoft Store (or iTunes), so Windows can talk to the iPhone.');
  assert.equal(await h.text(page, '#list .setup-note'), 'Phone not showing up? Install your phone maker’s USB driver (Google USB Driver for Pixel).');
  await page.click('#list a.ext-link');
  await h.settleMicrotasks(page);
  assert.deepEqual((await h.calls(page, 'open_store')).map((x) => x.args), [{ url: 'https://apps.microsoft.com/detail/9np83lwlpz9k' }]);
  assert.equal(page.url(), h.ORIGIN + '/index.html', 'the link does not navigate');
});

test('a phone that is not ready shows its note and the steps, with its texts escaped', async () => {
  const phone = Object.assign({}, h.PIXEL, { name: HOSTILE, note: 'Unlock the phone & tap <b>Allow</b>' });
  const { page } = await h.open(browser, { bridge: { auto: { list_devices: { value: [phone] } } } });
  await h.until(page, () => !!document.querySelector('#list .setup'));
  assert.equal(await h.text(page, '#list h2'), 'Almost there');
  assert.equal(await h.text(page, '#list .state > p'), 'Unlock the phone & tap <b>Allow</b>');
  assert.equal(await h.text(page, '#setup-wait'), HOSTILE);
  assert.equal(await h.text(page, '#phone-name'), HOSTILE);
  assert.deepEqual(await h.texts(page, '#setup-wait + ol li'), ['Unlock the phone.', 'Tap Allow on “Allow USB debugging?” and tick Always allow.']);
  assert.equal(await page.evaluate(() => document.getElementById('dot').classList.contains('live')), true);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#list img, #phone img, #list script').count(), 0);
  // While the waiting card is up every look runs a whole load.
  await page.evaluate(() => { document.querySelector('#list .setup').dataset.first = '1'; });
  await page.clock.runFor(3000);
  await h.until(page, () => window.__fake.log.filter((x) => x.cmd === 'list_devices').length >= 3 &&
    !!document.querySelector('#list .setup') && !document.querySelector('#list .setup[data-first]'), null, 'a whole load after the look');
  assert.equal(await h.text(page, '#list h2'), 'Almost there');
  assert.equal((await h.calls(page, 'list_apps')).length, 0);
});

test('a phone without a name is called Phone, and the waiting card names its kind', async () => {
  const phone = Object.assign({}, h.IPHONE, { name: '', note: 'Unlock the iPhone and tap Trust' });
  const { page } = await h.open(browser, { bridge: { auto: { list_devices: { value: [phone] } } } });
  await h.until(page, () => !!document.querySelector('#setup-wait'));
  assert.equal(await h.text(page, '#phone-name'), 'Phone');
  assert.equal(await h.text(page, '#setup-wait'), 'iPhone');
  assert.deepEqual(await h.texts(page, '#setup-wait + ol li'), ['Unlock the iPhone.', 'Tap Trust This Computer and enter your passcode.']);
});

test('two phones: the menu lists them and choosing the other one reloads', async () => {
  const { page } = await h.withApps(browser, h.APPS, {
    auto: {
      list_devices: { value: [h.IPHONE, h.PIXEL] },
      list_apps: { byUdid: { [h.IPHONE.udid]: { value: h.APPS }, [h.PIXEL.udid]: { value: [h.app('Signal', 'org.thoughtcrime.securesms', 2e8, 3e8)] } } },
    },
  });
  assert.equal(await page.locator('#caret').isVisible(), true);
  await page.click('#phone');
  assert.equal(await page.locator('#phone-menu').isVisible(), true);
  assert.equal(await page.getAttribute('#phone', 'aria-expanded'), 'true');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#phone-menu [role=menuitemradio]')].map((b) => [b.dataset.udid, b.getAttribute('aria-checked'), b.textContent])),
    [[h.IPHONE.udid, 'true', 'Ada’s iPhoneiOS 18.2'], [h.PIXEL.udid, 'false', 'Pixel 9Android 16']]);
  await page.click(`#phone-menu [data-udid="${h.IPHONE.udid}"]`);
  assert.equal(await page.locator('#phone-menu').isHidden(), true);
  assert.equal((await h.calls(page, 'list_apps')).length, 1, 'the same phone only closes the menu');
  await page.click('#phone');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#phone-menu').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'phone');
  await page.click('#phone');
  await page.click(`#phone-menu [data-udid="${h.PIXEL.udid}"]`);
  await h.until(page, () => document.getElementById('phone-name').textContent === 'Pixel 9' && document.querySelectorAll('#list .row').length === 1);
  assert.deepEqual((await h.calls(page, 'list_apps')).map((x) => x.args.udid), [h.IPHONE.udid, h.PIXEL.udid]);
});

test('a failed list shows the error with a way to try again, and keeps the count', async () => {
  const { page } = await h.withApps(browser, h.APPS, { auto: { list_devices: { value: [h.IPHONE] }, app_icons: { value: null } } });
  // First load answered by the test.
  await page.evaluate(() => { delete window.__fake.auto.list_apps; });
  await page.click('#refresh');
  const c = await h.nextCall(page, 'list_apps');
  await h.fail(page, c.id, 'Lost connection to the phone');
  await h.until(page, () => !!document.querySelector('#list .state'));
  assert.equal(await h.text(page, '#list h2'), 'Could not read the phone');
  assert.equal(await h.text(page, '#list p'), 'Lost connection to the phone. Unlock it and check the cable.');
  assert.equal(await h.text(page, '#list [data-act="refresh"]'), 'Try again');
  assert.equal(await h.text(page, '#nav-count'), '5');
  await page.clock.runFor(10000);
  assert.equal((await h.calls(page, 'list_devices')).length, 2, 'no looking after a failure');
  await page.click('#list [data-act="refresh"]');
  const again = await h.nextCall(page, 'list_apps');
  await h.answer(page, again.id, h.APPS);
  await h.until(page, () => document.querySelectorAll('#list .row').length === 5);
});

test('a late answer for a phone no longer chosen is dropped', async () => {
  const { page } = await h.open(browser, { bridge: { auto: { list_devices: { value: [h.IPHONE, h.PIXEL] }, app_icons: { value: null } } } });
  const first = await h.nextCall(page, 'list_apps');
  assert.equal(first.args.udid, h.IPHONE.udid);
  await page.click('#phone');
  await page.click(`#phone-menu [data-udid="${h.PIXEL.udid}"]`);
  const second = await h.nextCall(page, 'list_apps', first.id);
  assert.equal(second.args.udid, h.PIXEL.udid);
  await h.answer(page, second.id, [h.app('Signal', 'org.thoughtcrime.securesms', 2e8, 3e8)]);
  await h.until(page, () => document.querySelectorAll('#list .row').length === 1);
  await h.fail(page, first.id, 'DeviceNotFound');
  await h.settleMicrotasks(page);
  assert.equal(await page.locator('#list .state').count(), 0);
  assert.equal(await h.text(page, '#list .row .name'), 'Signal');
});

test('the phone list failing shows the failure card', async () => {
  const { page } = await h.open(browser, { bridge: { auto: { list_devices: { error: 'iOS: UsbmuxdConnection; Android: adb server not running' } } } });
  await h.until(page, () => !!document.querySelector('#list .state'));
  assert.equal(await h.text(page, '#list p'), 'iOS: UsbmuxdConnection; Android: adb server not running. Unlock it and check the cable.');
  assert.equal(await h.text(page, '#phone-name'), 'No phone');
});
