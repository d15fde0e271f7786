// Page side of the frame, injected before any page script: the internals object the web client's
// frame modules use, the drag-region handling and the opener's link-click handling.
(function () {
  'use strict';
  if (typeof qt === 'undefined' || !qt.webChannelTransport || window.__QOX_INTERNALS__) return;

  var bridge = null;
  var queue = [];
  var nextCall = 1;
  var pending = new Map();
  var listeners = new Map();
  // The last payload of each state event ("qox://state/..."), handed to listeners that come later.
  var STATE_PREFIX = 'qox://state/';
  var states = new Map();
  var channels = new Map();
  var nextChannel = 1;

  function parse(text) {
    try { return JSON.parse(text); } catch (e) { return text; }
  }

  new QWebChannel(qt.webChannelTransport, function (ch) {
    bridge = ch.objects.qox;
    bridge.answer.connect(function (id, ok, json) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(parse(json)); else p.reject(parse(json));
    });
    bridge.event.connect(function (name, json) {
      var payload = parse(json);
      if (name.indexOf(STATE_PREFIX) === 0) states.set(name, payload);
      var set = listeners.get(name);
      if (!set) return;
      Array.from(set).forEach(function (cb) {
        try { cb(payload); } catch (e) { console.error(e); }
      });
    });
    bridge.channelMessage.connect(function (id, json) {
      var cb = channels.get(id);
      if (cb) cb(parse(json));
    });
    // First message of this document: shortcuts an earlier document registered are let go.
    bridge.pageBooted();
    queue.splice(0).forEach(function (f) { f(); });
  });

  function send(f) { if (bridge) f(); else queue.push(f); }

  // The first read of the page's storage waits on the browser to open its database (7-20 ms). Taking the
  // storage object only asks the browser to open it and does not wait: the database opens while the
  // page's first script is on its way, and that script's first read finds it ready.
  try { void window.localStorage; } catch (e) {}

  // The frame waits for the first contentful paint before its own deferred work (the tray).
  if (typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes || []).indexOf('paint') >= 0) {
    var painted = new PerformanceObserver(function (list) {
      if (!list.getEntries().some(function (e) { return e.name === 'first-contentful-paint'; })) return;
      painted.disconnect();
      send(function () { bridge.pagePainted(); });
    });
    painted.observe({ type: 'paint', buffered: true });
  }

  var internals = Object.freeze({
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        var json = JSON.stringify(args === undefined ? {} : args);
        send(function () { bridge.invoke(id, String(cmd), json); });
      });
    },
    listen: function (event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      var entry = function (p) { cb(p); };
      listeners.get(event).add(entry);
      if (states.has(event)) {
        var known = states.get(event);
        setTimeout(function () { if (listeners.get(event).has(entry)) entry(known); }, 0);
      }
      return function () { var s = listeners.get(event); if (s) s.delete(entry); };
    },
    channel: function (cb) {
      var id = nextChannel++;
      channels.set(id, cb);
      return id;
    },
    unchannel: function (id) { channels.delete(id); }
  });
  Object.defineProperty(window, '__QOX_INTERNALS__', { value: internals, writable: false, configurable: false });

  // Drag regions: a primary press on an element that itself carries the attribute moves the window
  // once the pointer has travelled a few pixels (a move started on the press itself races the release).
  var DRAG_ATTR = 'data-qox-drag-region';
  var INTERACTIVE = 'button, a, input, select, textarea, label, summary, [contenteditable]:not([contenteditable="false"]),' +
    ' [tabindex]:not([tabindex="-1"]), [role="button"], [role="link"], [role="checkbox"], [role="menuitem"],' +
    ' [role="tab"], [role="switch"], [role="option"], [role="radio"], [role="slider"], [role="textbox"]';
  var press = null;
  function isDragRegion(t) {
    return t instanceof Element && t.getAttribute(DRAG_ATTR) === 'true' && !t.matches(INTERACTIVE) && !t.isContentEditable;
  }
  document.addEventListener('mousedown', function (e) {
    press = null;
    if (e.button !== 0 || e.detail > 1 || !isDragRegion(e.target)) return;
    press = { x: e.screenX, y: e.screenY };
  }, true);
  document.addEventListener('mousemove', function (e) {
    if (!press) return;
    if (!(e.buttons & 1)) { press = null; return; }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 4) return;
    press = null;
    internals.invoke('plugin:window|start_dragging').catch(function () {});
  }, true);
  document.addEventListener('mouseup', function () { press = null; }, true);
  document.addEventListener('dblclick', function (e) {
    if (e.button === 0 && isDragRegion(e.target)) internals.invoke('plugin:window|internal_toggle_maximize').catch(function () {});
  }, true);

  // Opener: links meant for a new window open in the system's default handler.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i].tagName === 'A' && path[i].href) { a = path[i]; break; }
    }
    if (!a || !(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    internals.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
