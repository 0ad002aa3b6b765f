// The page runtime of the desktop kit, injected at document start into the top frame of our own
// page. Page to native: one JSON text per message through the script message handler "cvnKit".
// Native to page: window.__cvnKit.reply(id, ok, value) and window.__cvnKit.emit(name, data).
(() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cvnKit;
  if (!handler || window.location.protocol !== 'app:') return;
  const post = (message) => handler.postMessage(JSON.stringify(message));

  let nextId = 1;
  const pending = new Map();

  // Sends a message that the native side answers with reply(id, ...).
  const request = (message) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify(Object.assign({ id }, message));
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      pending.set(id, { resolve, reject });
      handler.postMessage(text);
    });

  // Event listeners by name; a count of -1 (or any negative count) never runs out, 0 never runs.
  const listeners = new Map();

  const EventsOnMultiple = (name, callback, count) => {
    const listener = { callback, left: count };
    const list = listeners.get(name) || [];
    list.push(listener);
    listeners.set(name, list);
    return () => {
      const current = listeners.get(name);
      if (!current) return;
      const rest = current.filter((l) => l !== listener);
      if (rest.length === 0) listeners.delete(name);
      else listeners.set(name, rest);
    };
  };

  const emit = (name, data) => {
    const list = listeners.get(name);
    if (!list) return;
    for (const listener of list.slice()) {
      // Skip a listener that an earlier callback removed or that has run out meanwhile.
      const current = listeners.get(name);
      if (listener.left === 0 || !current || !current.includes(listener)) continue;
      if (listener.left > 0) listener.left -= 1;
      try {
        listener.callback(...data);
      } catch (e) {
        console.error(e);
      }
    }
    const current = listeners.get(name);
    if (!current) return;
    const rest = current.filter((l) => l.left !== 0);
    if (rest.length === 0) listeners.delete(name);
    else listeners.set(name, rest);
  };

  const reply = (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(value);
  };

  Object.defineProperty(window, '__cvnKit', {
    value: Object.freeze({ reply, emit }),
    writable: false,
    configurable: false,
  });

  const runtimeCall = (fn, args) => request({ kind: 'runtime', function: fn, args });
  const runtimeSend = (fn, args) => post({ kind: 'runtime', function: fn, args });

  window.ObfuscatedCall = (index, args) =>
    request({ kind: 'call', index, args: Array.isArray(args) ? args : [] });

  window.runtime = Object.freeze({
    EventsOnMultiple,
    LogInfo: (message) => runtimeSend('LogInfo', [String(message)]),
    WindowMinimise: () => runtimeSend('WindowMinimise', []),
    Quit: () => runtimeSend('Quit', []),
    BrowserOpenURL: (url) => runtimeSend('BrowserOpenURL', [String(url)]),
    ClipboardSetText: (text) => runtimeCall('ClipboardSetText', [String(text)]),
    Environment: () => runtimeCall('Environment', []),
  });

  // Dragging: a single primary press on an element whose computed --wails-draggable is "drag",
  // then a move. A press without a move stays a click.
  let pressOnDragArea = false;
  const isDragArea = (target) =>
    target instanceof Element &&
    window.getComputedStyle(target).getPropertyValue('--wails-draggable').trim() === 'drag';
  window.addEventListener('mousedown', (e) => {
    pressOnDragArea = e.button === 0 && e.detail === 1 && isDragArea(e.target);
  });
  window.addEventListener('mousemove', (e) => {
    if (!pressOnDragArea) return;
    pressOnDragArea = false;
    if (e.buttons & 1) post({ kind: 'drag' });
  });
  window.addEventListener('mouseup', () => {
    pressOnDragArea = false;
  });

  document.addEventListener('DOMContentLoaded', () => post({ kind: 'ready' }), { once: true });
})();
