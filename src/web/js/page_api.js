// The page API: every page of every window gets it before its own scripts run.
(function () {
  'use strict';
  if (window.__WEBVIEW_INTERNALS__) return;

  var pending = new Map();
  var nextId = 1;
  var listeners = new Map(); // event name -> Map(handler id -> function)
  var nextHandler = 1;

  // The relay in the bridge world answers with this event: "<id> v<JSON>" or "<id> e<error>".
  window.addEventListener('__wv_reply', function (e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    var space = text.indexOf(' ');
    var id = Number(text.slice(0, space));
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var body = text.slice(space + 2);
    if (text.charAt(space + 1) === 'v') {
      var value = null;
      try { value = JSON.parse(body); } catch (_) { value = null; }
      p.resolve(value);
    } else {
      p.reject(body);
    }
  });

  // One call event, set anew for each call; a fresh one only while it is still being
  // dispatched (a call made from within a listener of another call).
  var callEvent = document.createEvent('CustomEvent');
  function send(text) {
    var event = callEvent.eventPhase === 0 ? callEvent : document.createEvent('CustomEvent');
    event.initCustomEvent('__wv_call', false, false, text);
    window.dispatchEvent(event);
  }

  // The relay of the bridge world may start after this script: calls wait for its word.
  var relayReady = false;
  var waiting = [];
  window.addEventListener('__wv_relay_ready', function () {
    if (relayReady) return;
    relayReady = true;
    var calls = waiting;
    waiting = [];
    calls.forEach(send);
  });

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = id + ' ' + JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject('invalid arguments: ' + err);
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      if (relayReady) send(text);
      else waiting.push(text);
    });
  }

  function dispatch(name, payload, id) {
    var handlers = listeners.get(name);
    if (!handlers) return;
    Array.from(handlers.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: name, id: entry[0], payload: payload });
      } catch (err) {
        setTimeout(function () { throw err; });
      }
    });
  }

  var internals = {
    invoke: invoke,
    __dispatch: dispatch
  };
  Object.defineProperty(window, '__WEBVIEW_INTERNALS__', { value: Object.freeze(internals) });

  function listen(name, handler) {
    var id = nextHandler++;
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return function unlisten() {
        var set = listeners.get(name);
        if (set) set.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      };
    });
  }

  var api = {
    invoke: invoke,
    event: {
      listen: listen,
      unlisten: function (name, id) {
        var set = listeners.get(name);
        if (set) set.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      },
      emit: function (name, payload) {
        return invoke('plugin:event|emit', { event: name, payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, name, payload) {
        return invoke('plugin:event|emit_to', { target: target, event: name, payload: payload === undefined ? null : payload });
      }
    },
    window: {
      hide: function () { return invoke('plugin:window|hide', {}); },
      minimize: function () { return invoke('plugin:window|minimize', {}); },
      setSize: function (width, height) {
        return invoke('plugin:window|set_size', { width: width, height: height });
      },
      startDragging: function () { return invoke('plugin:window|start_dragging', {}); },
      toggleMaximize: function () { return invoke('plugin:window|internal_toggle_maximize', {}); }
    }
  };
  Object.defineProperty(window, '__WEBVIEW__', { value: api, enumerable: true });

  // Ask a relay that started first to say so again.
  window.dispatchEvent(new CustomEvent('__wv_hello'));

  // The drag region: a primary-button press directly on an element that carries the
  // attribute moves the window; a double press toggles maximising.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var target = e.target;
    if (!target || !target.hasAttribute || !target.hasAttribute('data-webview-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) api.window.toggleMaximize();
    else api.window.startDragging();
  }, true);
})();
