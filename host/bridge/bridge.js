// The host bridge: the host places this script in the top frame of every page of its windows,
// at document start, before any script of the page runs. Pages reach the host only through it.
//
//   const h = window.__SWEEPIO__;           // absent in a plain browser: the page's sample mode
//   h.invoke(name, args)                    // Promise: resolves with the command's JSON result,
//                                           // rejects with its error as a plain string
//   h.listen(event, handler)                // Promise of an unlisten function; handler(payload)
//                                           // runs once per event, in emit order; events sent
//                                           // before the first listener are held for it
//   h.app.getVersion()                      // Promise of the configured version text
//   h.window.minimize() / .toggleMaximize() / .close()   // Promise, the page's own window

// A primary press directly on an element carrying `data-drag-region` moves the window; the
// second press of a double press toggles maximise instead.
(function () {
  'use strict';
  if (window.__SWEEPIO__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.sweepio;
  if (!channel) return;

  function send(message) {
    return channel.postMessage(JSON.stringify(message));
  }

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return send({ kind: 'invoke', cmd: String(cmd), args: text }).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (failure) => {
        throw String(failure && failure.message ? failure.message : failure);
      });
  }

  const listeners = new Map();  // event name -> [{id, handler}]
  const held = new Map();       // event name -> payloads waiting for (or replaying to) listeners
  let nextId = 1;

  function dispatch(event, payload) {
    const list = listeners.get(event);
    if (!list) return;
    for (const l of list.slice()) {
      try {
        l.handler(payload, { event, id: l.id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function deliver(event, payload) {
    const list = listeners.get(event);
    if (held.has(event) || !list || list.length === 0) {
      if (!held.has(event)) held.set(event, []);
      held.get(event).push(payload);
      return;
    }
    dispatch(event, payload);
  }

  function replay(event) {
    const queue = held.get(event);
    if (!queue) return;
    held.delete(event);
    for (const payload of queue) dispatch(event, payload);
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    event = String(event);
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push({ id, handler });
    if (held.has(event)) setTimeout(() => replay(event), 0);
    const unlisten = () => {
      const list = listeners.get(event);
      if (list) listeners.set(event, list.filter((l) => l.id !== id));
    };
    return Promise.resolve(unlisten);
  }

  Object.defineProperty(window, '__SWEEPIO_RECEIVE__', {
    value: (batch) => {
      for (const [event, payload] of JSON.parse(batch)) deliver(event, payload);
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });

  const windowOps = {
    minimize: () => invoke('plugin:window|minimize', {}).then(() => undefined),
    toggleMaximize: () => invoke('plugin:window|toggle_maximize', {}).then(() => undefined),
    close: () => invoke('plugin:window|close', {}).then(() => undefined),
    isMaximized: () => invoke('plugin:window|is_maximized', {}),
    startDragging: () => invoke('plugin:window|start_dragging', {}).then(() => undefined),
  };
  const app = {
    getVersion: () => invoke('plugin:app|version', {}),
    getName: () => invoke('plugin:app|name', {}),
  };

  const bridge = Object.freeze({
    invoke,
    listen,
    app: Object.freeze(app),
    window: Object.freeze(windowOps),
  });
  Object.defineProperty(window, '__SWEEPIO__', { value: bridge, enumerable: true });

  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-drag-region')) return;
    const op = e.detail === 2 ? 'plugin:window|internal_toggle_maximize'
                              : 'plugin:window|start_dragging';
    invoke(op, {}).catch((err) => console.error(err));
  }, true);

  send({ kind: 'ready' });
})();
