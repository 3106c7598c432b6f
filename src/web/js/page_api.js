// The page API: every page of every window gets it before its own scripts run.
(function () {
  'use strict';
  if (window.__WEBVIEW_INTERNALS__) return;

  // The channel of this frame, given by the web process before any script runs:
  // post(callText, settle), where settle receives "v<JSON>" or "e<error>". Kept here alone.
  var post = typeof window.__wv_post === 'function' ? window.__wv_post : null;
  delete window.__wv_post;

  var listeners = new Map(); // event name -> Map(handler id -> function)
  var nextHandler = 1;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject('invalid arguments: ' + err);
        return;
      }
      if (!post) {
        reject('the command channel is not available');
        return;
      }
      post(text, function (answer) {
        if (answer.charAt(0) === 'v') {
          var value = null;
          try { value = JSON.parse(answer.slice(1)); } catch (_) { value = null; }
          resolve(value);
        } else {
          reject(answer.slice(1));
        }
      });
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
