// The storage cylinder next to the big figure: three tiers that split the listed space into
// thirds, lit from the top tier down by the share the user has picked.
'use strict';

function StorageStack(host) {
  const NS = 'http://www.w3.org/2000/svg';
  const X0 = 25, X1 = 175, RX = 75, RY = 18, H = 30, STEP = 38, TOP = 22, TIERS = 3;
  const SLOTS = [138, 152], SLOT_W = 10, SLOT_H = 4;
  const reduced = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;

  const frontY = (cy, x) => cy + RY * Math.sqrt(Math.max(0, 1 - ((x - 100) / RX) ** 2));
  const el = (name, attrs) => {
    const node = document.createElementNS(NS, name);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    return node;
  };

  const svg = el('svg', { viewBox: '0 0 200 150', class: 'stack-art', 'aria-hidden': 'true' });
  host.insertBefore(svg, host.firstChild);

  const tiers = [];
  for (let i = TIERS - 1; i >= 0; i--) {
    const yt = TOP + i * STEP, yb = yt + H;
    const arc = `M${X0} ${yb}A${RX} ${RY} 0 0 0 ${X1} ${yb}`;
    const g = el('g', { class: 'tier', style: `--i:${TIERS - 1 - i}` });
    g.append(
      el('path', { class: 'body', d: `M${X0} ${yt}V${yb}A${RX} ${RY} 0 0 0 ${X1} ${yb}V${yt}Z` }),
      el('ellipse', { class: 'top', cx: 100, cy: yt, rx: RX, ry: RY }),
      el('path', { class: 'track', d: arc }),
    );
    const lit = el('path', { class: 'lit', d: arc, pathLength: 100, 'stroke-dasharray': '0 100' });
    g.append(lit);
    const slots = SLOTS.map((x) => {
      const cy = frontY(yt, x + SLOT_W / 2) + H / 2;
      const r = el('rect', {
        class: 'slot', x, y: (cy - SLOT_H / 2).toFixed(2), width: SLOT_W, height: SLOT_H, rx: 2,
      });
      g.append(r);
      return r;
    });
    svg.append(g);
    tiers[i] = { g, lit, slots, p: 0 };
  }

  function set(f) {
    tiers.forEach((t, i) => {
      const p = Math.min(1, Math.max(0, 3 * f - i));
      t.p = p;
      t.lit.setAttribute('stroke-dasharray', `${(p * 100).toFixed(2)} 100`);
      t.g.classList.toggle('touched', p > 0);
      t.slots[0].classList.toggle('on', p > 0);
      t.slots[1].classList.toggle('on', p > 0.999);
    });
  }

  function settle() {
    for (const t of tiers) {
      t.g.classList.remove('settle');
      void t.g.getBoundingClientRect(); // restart the animation
      t.g.classList.add('settle');
    }
  }

  function lifted(on) {
    for (const t of tiers) {
      t.g.classList.toggle('lift', on && t.p > 0.999);
      t.g.classList.toggle('fade', on && t.p > 0 && t.p <= 0.999);
    }
  }

  function lift() {
    lifted(true);
    return new Promise((resolve) => {
      setTimeout(() => {
        for (const t of tiers) t.g.classList.add('instant');
        lifted(false);
        set(0);
        void svg.getBoundingClientRect();
        for (const t of tiers) t.g.classList.remove('instant');
        settle();
        resolve();
      }, reduced() ? 300 : 600);
    });
  }

  function busy(on) {
    host.classList.toggle('busy', on);
  }

  return { set, settle, lifted, lift, busy };
}
