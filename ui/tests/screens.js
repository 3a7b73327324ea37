#!/usr/bin/env node
// Takes screenshots of the main views in sample mode (Debian's chromium), for looking at the
// page by eye: node ui/tests/screens.js [out-folder]
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const h = require('./harness');

(async () => {
  const out = process.argv[2] || path.join(require('node:os').tmpdir(), 'sweepio-screens');
  fs.mkdirSync(out, { recursive: true });
  const browser = await h.launch();
  const shots = [
    ['apps', '#pick', null],
    ['history', '#history', null],
    ['settings', '#settings', null],
    ['picker', '#empty-win', null],
    ['waiting', '#waiting', null],
    ['multi', '#multi', '#phone'],
    ['narrow', '', null, { width: 720, height: 520 }],
  ];
  for (const [name, hash, click, viewport] of shots) {
    const { page } = await h.open(browser, { bridge: false, hash, viewport, webgl: !!process.env.SWEEPIO_WEBGL });
    for (let i = 0; i < 6; i++) await page.clock.runFor(300);
    if (click) await page.click(click);
    await page.clock.runFor(1000);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(out, name + '.png') });
    await h.closeAll();
  }
  await browser.close();
  console.log('screenshots in', out);
})();
