// Reports the first painted frame, then times small invoke round trips one after another.
(async function () {
  const h = window.__SWEEPIO__;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await h.invoke('painted', {});
  const times = [];
  const start = performance.now();
  for (let i = 0; i < 2000; i++) {
    const t = performance.now();
    await h.invoke('echo', { i });
    times.push(performance.now() - t);
  }
  const total = performance.now() - start;
  document.getElementById('state').textContent = 'idle';
  await h.invoke('rtt', { times, total });
})();
