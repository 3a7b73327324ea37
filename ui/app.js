// Sweepio's page: finds the phone, lists its apps, deletes the picked ones and keeps a history.
// It reaches the program only through the host bridge; without one (a plain browser) it answers
// from its own sample data so the page can be looked at and worked on by itself.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const body = document.body;
  const reduced = window.matchMedia('(prefers-reduced-motion: reduce)');

  const APP_STORE = 'https://apps.apple.com/';
  const GOOGLE_PLAY = 'https://play.google.com/store/apps/details?id=';
  const APPLE_DEVICES = 'https://apps.microsoft.com/detail/9np83lwlpz9k';
  const LOOKUP = 'https://itunes.apple.com/lookup?bundleId=';

  // ---------- host bridge ----------

  // The host places its bridge as window.__SWEEPIO__ (invoke, listen, app.getVersion, window.*).
  function findBridge() {
    const own = window.__SWEEPIO__;
    if (!own || typeof own.invoke !== 'function') return null;
    return {
      invoke: (cmd, args) => own.invoke(cmd, args),
      listen: (name, handler) => own.listen(name, (payload) => handler(payload)),
      version: () => own.app.getVersion(),
      window: own.window,
    };
  }
  const bridge = findBridge();
  const demo = !bridge;
  const hash = location.hash;

  // WebKit's message replies reject with Error objects; the page shows the text alone.
  const errorText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));

  function call(cmd, args) {
    if (!demo) return bridge.invoke(cmd, args || {});
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        try { resolve(sampleAnswer(cmd, args || {})); } catch (e) { reject(e); }
      }, cmd === 'uninstall_app' ? 900 : 250);
    });
  }

  // The system decides which window buttons exist. Windows also gets its own set-up steps.
  const onWindows = demo ? hash === '#empty-win' : /windows/i.test(navigator.userAgent);
  // The program's window has no system frame on Windows and on Linux alike, so the page draws its
  // own buttons there; only macOS keeps the system's buttons in an overlay title bar.
  const ownWindowButtons = onWindows || (!demo && !/macintosh|mac os x/i.test(navigator.userAgent));

  // ---------- storage ----------

  const store = {
    get(key, fallback) {
      try {
        const raw = localStorage.getItem('sweepio.' + key);
        if (raw === null) return fallback;
        const v = JSON.parse(raw);
        return v === null ? fallback : v;
      } catch (e) {
        return fallback;
      }
    },
    set(key, value) {
      localStorage.setItem('sweepio.' + key, JSON.stringify(value));
    },
  };

  function readPrefs() {
    const stored = store.get('prefs', {});
    return Object.assign({ order: 'size', ids: true }, stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {});
  }
  function readList(key) {
    const v = store.get(key, []);
    return Array.isArray(v) ? v : [];
  }
  const isText = (v) => typeof v === 'string';
  const textOrNull = (v) => v === null || typeof v === 'string';
  const isCount = (v) => typeof v === 'number' && Number.isFinite(v);
  // An entry of another shape (null, a number, a field of the wrong kind) cannot be drawn.
  function isHistoryEntry(h) {
    return !!h && typeof h === 'object' && !Array.isArray(h) && isText(h.name) && isText(h.bundle_id) &&
      typeof h.android === 'boolean' && isCount(h.bytes) && isCount(h.at) && textOrNull(h.icon) &&
      textOrNull(h.url) && typeof h.looked === 'boolean';
  }

  // A write that fails (storage full) must not undo what the click did; the page keeps the value.
  function save(key, value) {
    try { store.set(key, value); return true; } catch (e) { console.error('could not store ' + key, e); return false; }
  }

  // ---------- page state ----------

  let devices = [];
  let udid = null;
  let apps = [];
  const picked = new Set();
  let keep = new Set();
  let armed = false;
  let armTimer = null;
  let busy = false;
  const rowEl = new Map();
  let history = [];
  let prefs = { order: 'size', ids: true };
  let pollTimer = null;
  let searchTimer = null;
  let stack = null;
  let deleting = null; // { udid, id } of the app whose uninstall is under way
  let listed = null; // the udid whose apps the list shows; null under a card without them

  // ---------- small helpers ----------

  const total = (a) => a.app_bytes + a.data_bytes;
  const sumOf = (list) => list.reduce((s, a) => s + total(a), 0);
  const plural = (n, word) => n + ' ' + word + (n === 1 ? '' : 's');
  const esc = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));

  function fmt(bytes) {
    if (bytes >= 1e9) return (bytes / 1e9).toFixed(1) + ' GB';
    if (bytes >= 1e6) return Math.round(bytes / 1e6) + ' MB';
    return Math.max(1, Math.round(bytes / 1e3)) + ' KB';
  }
  const split = (text) => {
    const at = text.indexOf(' ');
    return [text.slice(0, at), text.slice(at + 1)];
  };

  // Counts on an element run until a final text is written there (stopCounts): a count whose
  // frames arrive late (a hidden window, a slow machine) must not paint over that text.
  const countGen = new WeakMap();
  function stopCounts(el) { countGen.set(el, (countGen.get(el) || 0) + 1); }

  function countTo(el, from, to, unitEl) {
    const paint = (v) => {
      const [num, unit] = split(fmt(v));
      let node = null;
      for (const c of el.childNodes) if (c.nodeType === Node.TEXT_NODE) { node = c; break; }
      if (node) node.nodeValue = num;
      else if (!el.firstChild) el.textContent = num;
      else el.insertBefore(document.createTextNode(num), el.firstChild);
      if (unitEl) unitEl.textContent = unit;
    };
    if (reduced.matches) { paint(to); return; }
    let start = null;
    const gen = countGen.get(el) || 0;
    const frame = (now) => {
      if ((countGen.get(el) || 0) !== gen) return;
      if (start === null) start = now;
      const k = Math.min(1, (now - start) / 600);
      const e = 1 - (1 - k) ** 3;
      paint(from + (to - from) * e);
      if (k < 1) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }

  function fromHTML(html) {
    const t = document.createElement('template');
    t.innerHTML = html;
    return t.content;
  }

  // ---------- views ----------

  function show(view) {
    for (const b of document.querySelectorAll('.nav')) b.classList.toggle('on', b.dataset.view === view);
    for (const s of document.querySelectorAll('.view')) s.hidden = s.id !== 'view-' + view;
    $('dock').classList.toggle('show', view === 'apps' && picked.size > 0);
    if (view === 'history') renderHistory();
    $('main').scrollTop = 0;
  }

  // ---------- sample mode ----------

  const SAMPLE_APPS = [
    ['Frontline Siege', 'com.example.frontline', 4.1, 1.9],
    ['Reel Cutter', 'com.example.reelcutter', 0.62, 2.3],
    ['Nightshow', 'com.example.nightshow', 0.18, 1.4],
    ['Waveform', 'com.example.waveform', 0.21, 1.1],
    ['Snapshot Social', 'com.example.snapshot', 0.41, 0.64],
    ['Wayfinder Maps', 'com.example.wayfinder', 0.38, 0.32],
    ['Clipstream', 'com.example.clipstream', 0.52, 0.17],
    ['Lingo Daily', 'com.example.lingodaily', 0.31, 0.09],
    ['Paperdesk', 'com.example.paperdesk', 0.19, 0.08],
    ['Stillmind', 'com.example.stillmind', 0.12, 0.05],
    ['Name That Tune', 'com.example.namethattune', 0.07, 0.01],
    ['A very long app name that will not fit on one line at all', 'com.example.long.bundle.identifier.that.keeps.going', 0.03, 0.002],
  ];
  const sampleApps = () => SAMPLE_APPS.map(([name, id, a, d]) => ({
    bundle_id: id, name, version: '1.0', app_bytes: Math.round(a * 1e9), data_bytes: Math.round(d * 1e9),
  }));
  function manyApps() {
    const out = [];
    for (let i = 0; i < 150; i++) {
      const s = 3.2 / Math.pow(i + 1, 0.9) * (0.7 + 0.6 * ((37 * i) % 11) / 10);
      out.push({
        bundle_id: 'com.example.app' + (i + 1), name: 'Sample App ' + String(i + 1).padStart(3, '0'), version: '1.0',
        app_bytes: Math.round(0.6 * s * 1e9), data_bytes: Math.round(0.4 * s * 1e9),
      });
    }
    return out;
  }
  function sampleAnswer(cmd, args) {
    const iphone = { udid: 'demo', name: 'iPhone', os: 'iOS 27.2', platform: 'ios', note: null };
    const pixel = { udid: 'adb:demo', name: 'Pixel 9', os: 'Android 16', platform: 'android', note: null };
    switch (cmd) {
      case 'list_devices':
        if (hash === '#empty' || hash === '#empty-win') return [];
        if (hash === '#waiting') return [Object.assign(pixel, { note: 'Unlock the phone and tap Allow on “Allow USB debugging?”' })];
        if (hash === '#waiting-ios') return [Object.assign(iphone, { note: 'Unlock the iPhone and tap Trust' })];
        if (hash === '#multi') return [iphone, pixel];
        return [iphone];
      case 'list_apps':
        if (hash === '#error') throw 'Lost connection to the phone';
        return hash === '#many' ? manyApps() : sampleApps();
      case 'open_store':
        console.log('open', args.url);
        return null;
      default:
        return null;
    }
  }

  // ---------- phone picker and loading ----------

  const LINK = `<a class="ext-link" data-store href="${APPLE_DEVICES}">Apple Devices</a>`;
  const IOS_STEPS = [
    'Connect the iPhone with a <b>USB cable</b>.',
    '<b>Unlock</b> the iPhone.',
    'Tap <b>Trust This Computer</b> and enter your passcode.',
    'Still nothing? Try <b>another cable or port</b>.',
  ];
  const WIN_IOS_STEP = 'Install ' + LINK + ' from the Microsoft Store (or iTunes), so Windows can talk to the iPhone.';
  const ANDROID_STEPS = [
    'Open <b>Settings › About phone</b> and tap <b>Build number</b> 7 times to unlock Developer options.',
    'In <b>Settings › Developer options</b>, turn on <b>USB debugging</b>.',
    'Connect with a <b>data cable</b> (some only charge), tap <b>Allow</b> on “Allow USB debugging?” and tick Always allow.',
    'Menu names vary by brand: search Settings for “Build number” or “USB debugging”.',
  ];
  const WIN_DRIVER_NOTE = 'Phone not showing up? Install your phone maker’s USB driver (Google USB Driver for Pixel).';
  const STEPS = {
    ios: onWindows ? [WIN_IOS_STEP, ...IOS_STEPS] : IOS_STEPS,
    android: ANDROID_STEPS,
    waitAndroid: ['<b>Unlock</b> the phone.', 'Tap <b>Allow</b> on “Allow USB debugging?” and tick Always allow.'],
    waitIos: ['<b>Unlock</b> the iPhone.', 'Tap <b>Trust This Computer</b> and enter your passcode.'],
  };
  const LOOK_AGAIN = '<button class="btn solid" type="button" data-act="refresh">Look again</button>';

  // Step texts are the page's own markup; the note and title may come from the phone.
  function stepList(id, title, steps, note) {
    return `<section class="setup-col" aria-labelledby="${id}"><h3 id="${id}">${esc(title)}</h3><ol>` +
      steps.map((s) => `<li><span>${s}</span></li>`).join('') + '</ol>' +
      (note ? `<p class="setup-note">${esc(note)}</p>` : '') + '</section>';
  }
  function setupHTML() {
    return '<li class="state setup"><h2>Plug in your phone</h2>' +
      '<p>Follow the steps for your phone. Sweepio finds it by itself as soon as it is ready.</p>' +
      '<div class="setup-cols">' + stepList('setup-ios', 'iPhone', STEPS.ios) +
      stepList('setup-android', 'Android', STEPS.android, onWindows ? WIN_DRIVER_NOTE : null) + '</div>' +
      LOOK_AGAIN + '</li>';
  }
  function waitingHTML(phone) {
    const android = phone.platform === 'android' || String(phone.udid).startsWith('adb:');
    const title = phone.name || (android ? 'Android' : 'iPhone');
    return '<li class="state setup"><h2>Almost there</h2>' +
      `<p>${esc(phone.note)}</p>` +
      '<div class="setup-cols one">' + stepList('setup-wait', title, android ? STEPS.waitAndroid : STEPS.waitIos) + '</div>' +
      LOOK_AGAIN + '</li>';
  }
  function stateHTML(title, text, action) {
    return `<li class="state"><h2>${esc(title)}</h2><p>${esc(text)}</p>` +
      (action ? `<button class="btn solid" type="button" data-act="refresh">${esc(action)}</button>` : '') + '</li>';
  }
  const SKELETON = '<li class="skeleton" aria-hidden="true"><i></i><i></i><i></i><i></i></li>'.repeat(6);

  function setPhone() {
    const sel = devices.find((d) => d.udid === udid);
    $('dot').classList.toggle('live', !!sel);
    $('phone-name').textContent = sel ? (sel.name || 'Phone') : 'No phone';
    $('phone-sub').textContent = sel ? sel.os : 'Connect with a cable';
    const few = devices.length < 2;
    $('caret').hidden = few;
    $('phone').disabled = few;
    if (few) menu(false);
    $('phone-menu').innerHTML = devices.map((d) => {
      const on = d.udid === udid;
      return `<button type="button" role="menuitemradio" aria-checked="${on}" data-udid="${esc(d.udid)}">` +
        `<span class="dot${on ? ' live' : ''}"></span>${esc(d.name || 'Phone')}<span class="sub">${esc(d.os)}</span></button>`;
    }).join('');
  }

  function menu(open) {
    $('phone-menu').hidden = !open;
    $('phone').setAttribute('aria-expanded', String(open));
  }

  function noPhone(html) {
    apps = [];
    listed = null;
    rowEl.clear();
    body.classList.add('nodev');
    $('nav-count').textContent = '';
    $('list').innerHTML = html;
    clearTimeout(pollTimer);
    pollTimer = setTimeout(watchForPhone, 3000);
  }

  async function load() {
    picked.clear();
    disarm();
    clearTimeout(pollTimer);
    pollTimer = null;
    body.classList.remove('nodev');
    stopCounts($('figure'));
    $('figure').textContent = '—';
    $('figure-sub').textContent = '\u00a0';
    $('q').disabled = true;
    $('sort').disabled = true;
    $('list').innerHTML = SKELETON;
    rowEl.clear();
    updateSelection();
    let want = null;
    try {
      devices = await call('list_devices');
      if (!Array.isArray(devices)) devices = [];
      if (!devices.some((d) => d.udid === udid)) udid = devices.length ? devices[0].udid : null;
      setPhone();
      if (udid === null) { noPhone(setupHTML()); return; }
      const sel = devices.find((d) => d.udid === udid);
      if (sel.note) { noPhone(waitingHTML(sel)); return; }
      want = udid;
      const answer = await call('list_apps', { udid: want });
      if (udid !== want) return;
      apps = Array.isArray(answer) ? answer : [];
      listed = want;
      $('q').disabled = false;
      $('sort').disabled = false;
      setHeader();
      buildList();
      loadIcons(want);
      if (demo && hash === '#pick') {
        for (const a of apps.slice(0, 3)) picked.add(a.bundle_id);
        buildList();
        updateSelection();
      }
    } catch (e) {
      if (want !== null && udid !== want) return;
      listed = null;
      body.classList.add('nodev');
      $('list').innerHTML = stateHTML('Could not read the phone', errorText(e) + '. Unlock it and check the cable.', 'Try again');
    }
  }

  async function watchForPhone() {
    pollTimer = null;
    let found = false;
    try {
      const list = await call('list_devices');
      found = Array.isArray(list) && list.length > 0;
    } catch (e) {
      found = false;
    }
    if (found) { load(); return; }
    clearTimeout(pollTimer);
    pollTimer = setTimeout(watchForPhone, 3000);
  }

  // ---------- app list ----------

  function setHeader() {
    const [num, unit] = split(fmt(sumOf(apps)));
    const small = document.createElement('small');
    small.textContent = unit;
    stopCounts($('figure'));
    $('figure').replaceChildren(document.createTextNode(num), small);
    $('figure-sub').textContent = 'in ' + plural(apps.length, 'app') + ' you installed. Pick the ones you can let go.';
    $('nav-count').textContent = apps.length ? String(apps.length) : '';
    buildStack();
    updateSelection();
  }

  function buildStack() {
    stack.set(0);
    if (!reduced.matches) stack.settle();
  }

  const LOCK_SVG = '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="3" y="7" width="10" height="7" rx="2"/><path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2"/></svg>';

  function buildRow(app) {
    const idLine = app.error ? `<div class="id err">${esc(app.error)}</div>` : `<div class="id">${esc(app.bundle_id)}</div>`;
    const frag = fromHTML(
      `<li class="row" data-id="${esc(app.bundle_id)}" tabindex="0" role="checkbox">` +
      '<span class="check" aria-hidden="true"></span>' +
      (app.icon ? '<img class="icon" alt="">' : '<span class="icon" aria-hidden="true"></span>') +
      `<span class="meta"><div class="name">${esc(app.name)}</div>${idLine}</span>` +
      `<span class="size">${esc(fmt(total(app)))}<span>${esc(fmt(app.data_bytes))} data</span></span>` +
      `<button class="lock" type="button" data-act="keep" title="Keep: never pick this app">${LOCK_SVG}</button></li>`);
    const row = frag.firstElementChild;
    if (app.icon) row.querySelector('img.icon').src = app.icon;
    paintRow(row, app);
    return row;
  }

  function paintRow(row, app) {
    const on = picked.has(app.bundle_id);
    const kept = keep.has(app.bundle_id);
    row.classList.toggle('on', on);
    row.classList.toggle('kept', kept);
    row.classList.toggle('busy', !!app.busy || (deleting !== null && deleting.udid === udid && deleting.id === app.bundle_id));
    row.setAttribute('aria-checked', String(on));
    row.setAttribute('aria-disabled', String(kept));
    const lock = row.querySelector('.lock');
    lock.setAttribute('aria-pressed', String(kept));
    lock.setAttribute('aria-label', (kept ? 'Unlock ' : 'Keep ') + app.name);
  }

  function buildList() {
    const query = $('q').value.trim().toLowerCase();
    const shown = apps.filter((a) => !query || a.name.toLowerCase().includes(query) || a.bundle_id.toLowerCase().includes(query));
    if (prefs.order === 'size') shown.sort((a, b) => total(b) - total(a));
    else shown.sort((a, b) => a.name.localeCompare(b.name));
    rowEl.clear();
    const list = $('list');
    if (!apps.length) { list.innerHTML = stateHTML('Nothing to clear', 'This phone has no apps you installed yourself.'); return; }
    if (!shown.length) { list.innerHTML = stateHTML('No match', 'No app name or id contains “' + query + '”.'); return; }
    const frag = document.createDocumentFragment();
    for (const a of shown) {
      const row = buildRow(a);
      rowEl.set(a.bundle_id, row);
      frag.append(row);
    }
    list.replaceChildren(frag);
  }

  function loadIcons(forUdid) {
    const queue = apps.filter((a) => !a.icon).sort((a, b) => total(b) - total(a));
    if (!queue.length) return;
    call('app_icons', {
      udid: forUdid,
      bundleIds: queue.map((a) => a.bundle_id),
      versions: queue.map((a) => a.version || ''),
    }).catch(() => {});
  }

  function placeIcon(forUdid, id, data) {
    if (forUdid !== udid) return;
    const app = apps.find((a) => a.bundle_id === id);
    if (!app || app.icon) return;
    app.icon = data;
    const row = rowEl.get(id);
    const ph = row && row.querySelector('span.icon');
    if (!ph) return;
    const img = document.createElement('img');
    img.className = 'icon';
    img.alt = '';
    img.decoding = 'async';
    img.src = data;
    ph.replaceWith(img);
  }

  // ---------- selection, locks, deletion ----------

  function disarm() {
    armed = false;
    clearTimeout(armTimer);
    armTimer = null;
  }

  function appById(id) { return apps.find((a) => a.bundle_id === id); }
  function repaint(id) {
    const row = rowEl.get(id);
    const app = appById(id);
    if (row && app) paintRow(row, app);
  }

  function toggle(id) {
    if (busy || keep.has(id)) return;
    if (picked.has(id)) picked.delete(id); else picked.add(id);
    disarm();
    repaint(id);
    updateSelection();
  }

  function toggleKeep(id) {
    if (busy) return;
    if (keep.has(id)) keep.delete(id);
    else { keep.add(id); picked.delete(id); }
    save('keep', [...keep]);
    disarm();
    repaint(id);
    updateSelection();
    paintKept();
  }

  function updateSelection() {
    const sel = apps.filter((a) => picked.has(a.bundle_id));
    const size = sumOf(sel);
    const all = sumOf(apps);
    if (!busy) stack.set(all > 0 ? size / all : 0);
    $('strip-key').innerHTML = sel.length
      ? `<span><b>${esc(fmt(size))}</b> to free</span><span>${esc(fmt(all - size))} stays</span>`
      : '<span>Pick apps to light their share</span>';
    if (!busy) {
      const [num, unit] = split(fmt(sel.length ? size : all));
      stopCounts($('stack-big'));
      $('stack-big').textContent = apps.length ? num : '–';
      $('stack-small').textContent = !apps.length ? 'no apps' : unit + (sel.length ? ' to free' : ' used');
    }
    $('stack').classList.toggle('idle', !sel.length && !busy);
    $('dock').classList.toggle('show', (sel.length > 0 || busy) && !$('view-apps').hidden);
    const count = $('count');
    count.textContent = plural(sel.length, 'app');
    const b = document.createElement('b');
    b.textContent = fmt(size);
    count.append(b);
    const del = $('del');
    if (!busy) {
      del.textContent = armed
        ? 'Delete ' + (sel.length === 1 ? 'it' : 'all ' + sel.length) + ' and their data?'
        : 'Free ' + fmt(size);
    }
    del.disabled = busy;
    $('clear').disabled = busy;
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function removeSelected() {
    if (busy) return;
    const run = apps.filter((a) => picked.has(a.bundle_id) && !keep.has(a.bundle_id));
    if (!run.length) return;
    if (!armed) {
      armed = true;
      updateSelection();
      clearTimeout(armTimer);
      armTimer = setTimeout(() => { armed = false; armTimer = null; updateSelection(); }, 4000);
      return;
    }
    disarm();
    busy = true;
    updateSelection();
    stack.busy(true);
    const phone = udid;
    let toFree = sumOf(run);
    const del = $('del');
    // A load during the run (Refresh) replaces `apps`, its records and its rows: every step finds
    // the app again by its bundle id, and touches the list only while the run's phone is shown.
    const runPhoneShown = () => udid === phone && listed === phone;
    const current = (id) => (runPhoneShown() ? apps.find((a) => a.bundle_id === id) || null : null);
    for (const app of run) {
      const id = app.bundle_id;
      deleting = { udid: phone, id };
      app.busy = true;
      repaint(id);
      del.textContent = 'Deleting ' + app.name;
      let failure = null;
      try {
        await call('uninstall_app', { udid: phone, bundleId: id });
      } catch (e) {
        failure = e;
      }
      deleting = null;
      picked.delete(id);
      app.busy = false;
      const shown = current(id);
      if (failure === null) {
        // The app is gone from the phone: everything after this point is bookkeeping, and none
        // of it may turn the outcome back into a failure.
        if (shown) {
          const before = sumOf(apps);
          apps.splice(apps.indexOf(shown), 1);
          const figure = $('figure');
          countTo(figure, before, before - total(shown), figure.querySelector('small'));
          const row = rowEl.get(id);
          if (row) {
            row.classList.add('leaving');
            setTimeout(() => row.remove(), 200);
          }
          rowEl.delete(id);
        }
        countTo($('stack-big'), toFree, toFree - total(app), $('stack-small'));
        toFree -= total(app);
        // An icon may have reached the shown record only (it arrived after a Refresh).
        const gone = shown && shown.icon && !app.icon ? shown : app;
        try { remember(gone, phone); } catch (e) { console.error('history not updated', e); }
      } else {
        app.error = 'Not deleted: ' + errorText(failure);
        if (shown) {
          shown.busy = false;
          shown.error = app.error;
          const row = rowEl.get(id);
          if (row) {
            const fresh = buildRow(shown);
            row.replaceWith(fresh);
            rowEl.set(id, fresh);
          }
        }
      }
    }
    await sleep(650);
    stack.busy(false);
    await stack.lift();
    busy = false;
    // A card shown meanwhile (no phone, a phone to unlock, an error) or another phone's list
    // stays as it is; the dock and its buttons end the run all the same.
    if (!runPhoneShown()) { updateSelection(); return; }
    setHeader();
    if (!apps.length) buildList();
  }

  // ---------- history ----------

  // Icons make the history large; when the storage is full the entries and links matter more
  // than the pictures, so a second try stores the list without icons.
  function saveHistory() {
    try {
      store.set('history', history);
    } catch (e) {
      try {
        store.set('history', history.map((h) => Object.assign({}, h, { icon: null })));
      } catch (e2) {
        console.error('could not store the history', e2);
      }
    }
  }

  function remember(app, phone) {
    const entry = {
      name: app.name,
      bundle_id: app.bundle_id,
      android: String(phone).startsWith('adb:'),
      bytes: total(app),
      at: Date.now(),
      icon: typeof app.icon === 'string' && app.icon.length < 60000 ? app.icon : null,
      url: null,
      looked: false,
    };
    history = [entry, ...history.filter((h) => h.bundle_id !== entry.bundle_id)].slice(0, 200);
    saveHistory();
    paintHistoryCount();
    lookup(entry);
  }

  async function lookup(entry) {
    if (entry.android) {
      entry.url = GOOGLE_PLAY + encodeURIComponent(entry.bundle_id);
      entry.looked = true;
      saveHistory();
      return;
    }
    if (entry.looked) return;
    let url = null;
    if (demo) {
      await null;
      url = APP_STORE + 'app/id0';
    } else {
      let answer;
      try {
        const res = await fetch(LOOKUP + encodeURIComponent(entry.bundle_id), { credentials: 'omit' });
        answer = await res.json();
      } catch (e) {
        return; // tried again at the next rendering of History
      }
      const first = answer && Array.isArray(answer.results) ? answer.results[0] : null;
      url = first && typeof first.trackViewUrl === 'string' && first.trackViewUrl ? first.trackViewUrl : null;
    }
    entry.url = url;
    entry.looked = true;
    saveHistory();
    if (!$('view-history').hidden) renderHistory();
  }

  function renderHistory() {
    const list = $('history');
    if (!history.length) {
      list.innerHTML = '<li class="state"><h2>Nothing yet</h2><p>Apps you delete with Sweepio show up here, with a way back to the store.</p></li>';
      return;
    }
    const dateFmt = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
    // A stored time past what a date can hold (about 275,000 years either way) has no date to
    // show, and formatting it throws: such an entry shows without one, and the rest still draw.
    const when = (at) => {
      const day = new Date(at);
      return Number.isNaN(day.getTime()) ? '' : dateFmt.format(day) + ' · ';
    };
    const frag = document.createDocumentFragment();
    for (const h of history) {
      const action = h.url
        ? `<button class="btn ghost small" type="button" data-store="${esc(h.bundle_id)}">${h.android ? 'Google Play' : 'App Store'}</button>`
        : `<span class="val">${h.looked ? 'Not in the App Store' : 'Looking it up…'}</span>`;
      const li = fromHTML(
        '<li class="row past">' +
        (h.icon ? '<img class="icon" alt="">' : '<span class="icon" aria-hidden="true"></span>') +
        `<span class="meta"><div class="name">${esc(h.name)}</div><div class="id">${esc(when(h.at))}${esc(fmt(h.bytes))}</div></span>` +
        action + '</li>').firstElementChild;
      if (h.icon) li.querySelector('img.icon').src = h.icon;
      frag.append(li);
    }
    list.replaceChildren(frag);
    for (const h of history) if (!h.looked) lookup(h);
  }

  function paintHistoryCount() {
    $('nav-history').textContent = history.length ? String(history.length) : '';
  }

  function paintKept() {
    $('kept-count').textContent = keep.size ? plural(keep.size, 'app') : 'None';
    $('kept-clear').hidden = keep.size === 0;
  }

  function paintSettings() {
    for (const s of document.querySelectorAll('[data-set]')) s.setAttribute('aria-checked', String(!!prefs[s.dataset.set]));
    for (const b of document.querySelectorAll('[data-order]')) b.setAttribute('aria-pressed', String(b.dataset.order === prefs.order));
    body.classList.toggle('no-ids', !prefs.ids);
    $('sort').textContent = prefs.order === 'size' ? 'Largest first' : 'A to Z';
    paintKept();
  }

  function sampleHistory() {
    const day = 86400000;
    const now = Date.now();
    history = sampleApps().slice(0, 4).map((a, i) => ({
      name: a.name, bundle_id: a.bundle_id, android: false, bytes: total(a), at: now - i * day,
      icon: null, url: i === 2 ? null : APP_STORE + 'app/id0', looked: true,
    }));
  }

  // ---------- start ----------

  prefs = readPrefs();
  keep = new Set(readList('keep'));
  history = readList('history').filter(isHistoryEntry);
  stack = StorageStack($('stack'));

  for (const b of document.querySelectorAll('.nav')) b.addEventListener('click', () => show(b.dataset.view));
  $('phone').addEventListener('click', (e) => {
    e.stopPropagation();
    menu($('phone-menu').hidden);
  });
  $('phone-menu').addEventListener('click', (e) => {
    e.stopPropagation();
    const item = e.target.closest('[data-udid]');
    menu(false);
    if (!item || busy) return;
    if (item.dataset.udid !== udid) {
      udid = item.dataset.udid;
      load();
    }
  });
  document.addEventListener('click', () => { if (!$('phone-menu').hidden) menu(false); });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (!$('phone-menu').hidden) { menu(false); $('phone').focus(); }
    if (armed) { disarm(); updateSelection(); }
  });

  if (!demo && typeof bridge.listen === 'function') {
    bridge.listen('app-icon', (p) => { if (p) placeIcon(p.udid, p.bundle_id, p.data); });
  }

  $('history').addEventListener('click', (e) => {
    const btn = e.target.closest('button[data-store]');
    if (!btn) return;
    // The button names its entry, so a list that changed since it was drawn cannot send it elsewhere.
    const entry = history.find((h) => h.bundle_id === btn.dataset.store);
    if (!entry || !entry.url) return;
    call('open_store', { url: entry.url }).catch((err) => {
      btn.textContent = 'Could not open';
      console.error('open_store', err);
    });
  });
  $('history-clear').addEventListener('click', () => {
    const btn = $('history-clear');
    if (!btn.hasAttribute('data-armed')) {
      btn.setAttribute('data-armed', '');
      btn.textContent = 'Clear it?';
      setTimeout(() => { btn.removeAttribute('data-armed'); btn.textContent = 'Clear history'; }, 3000);
      return;
    }
    history = [];
    saveHistory();
    paintHistoryCount();
    if (!$('view-history').hidden) renderHistory();
    btn.textContent = 'Cleared';
    btn.removeAttribute('data-armed');
  });
  for (const s of document.querySelectorAll('[data-set]')) {
    s.addEventListener('click', () => {
      prefs[s.dataset.set] = !prefs[s.dataset.set];
      save('prefs', prefs);
      paintSettings();
    });
  }
  for (const b of document.querySelectorAll('[data-order]')) {
    b.addEventListener('click', () => {
      prefs.order = b.dataset.order;
      save('prefs', prefs);
      paintSettings();
      if (apps.length) buildList();
    });
  }
  $('kept-clear').addEventListener('click', () => {
    keep = new Set();
    save('keep', []);
    paintKept();
    for (const [id, row] of rowEl) {
      const app = appById(id);
      if (app) paintRow(row, app);
    }
  });
  if (demo) $('version').textContent = 'preview';
  else {
    Promise.resolve().then(() => bridge.version()).then(
      (v) => { $('version').textContent = String(v); },
      () => { $('version').textContent = '—'; });
  }

  $('list').addEventListener('click', (e) => {
    if (e.target.closest('[data-act="refresh"]')) { load(); return; }
    const row = e.target.closest('.row[data-id]');
    if (!row) return;
    if (e.target.closest('[data-act="keep"]')) toggleKeep(row.dataset.id);
    else toggle(row.dataset.id);
  });
  $('list').addEventListener('keydown', (e) => {
    const row = e.target;
    if (!row.classList || !row.classList.contains('row') || !row.dataset.id) return;
    if (e.key === ' ' || e.key === 'Enter') {
      e.preventDefault();
      toggle(row.dataset.id);
    }
  });
  $('q').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(buildList, 80);
  });
  $('sort').addEventListener('click', () => {
    prefs.order = prefs.order === 'size' ? 'name' : 'size';
    save('prefs', prefs);
    paintSettings();
    buildList();
  });
  $('refresh').addEventListener('click', () => load());
  $('clear').addEventListener('click', () => {
    picked.clear();
    disarm();
    for (const [id, row] of rowEl) {
      const app = appById(id);
      if (app) paintRow(row, app);
    }
    updateSelection();
  });
  $('del').addEventListener('click', () => { removeSelected(); });

  if (demo && hash === '#history' && !history.length) sampleHistory();

  paintSettings();
  paintHistoryCount();
  load();

  if (demo && (hash === '#settings' || hash === '#history')) show(hash.slice(1));

  // Rest mode: the background stops moving a minute after the last input, and while hidden.
  let restTimer = null;
  const root = document.documentElement;
  function wake() {
    root.classList.remove('rest');
    clearTimeout(restTimer);
    restTimer = setTimeout(() => root.classList.add('rest'), 60000);
  }
  wake();
  for (const ev of ['pointermove', 'pointerdown', 'keydown', 'wheel']) window.addEventListener(ev, wake, { passive: true });
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) { clearTimeout(restTimer); root.classList.add('rest'); } else wake();
  });

  document.addEventListener('click', (e) => {
    const a = e.target.closest && e.target.closest('a[data-store]');
    if (!a) return;
    e.preventDefault();
    call('open_store', { url: a.href }).catch((err) => console.error('open_store', err));
  });

  if (ownWindowButtons) {
    body.classList.add('win');
    $('win-controls').hidden = false;
    const ops = { min: 'minimize', max: 'toggleMaximize', close: 'close' };
    $('win-controls').addEventListener('click', (e) => {
      const b = e.target.closest('[data-win]');
      if (!b || demo) return;
      Promise.resolve().then(() => bridge.window[ops[b.dataset.win]]()).catch((err) => console.error('window', err));
    });
    // A double click in a drag region toggles maximise once: the host's drag handling does it
    // on the second press, so the page sends no toggle of its own for the same double click.
  }
})();
