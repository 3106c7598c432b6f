(function () {
  'use strict';
  var api = window.__WEBVIEW__;
  if (!api) return;
  Object.defineProperty(api, 'windowState', {
    enumerable: true,
    value: Object.freeze({
      restoreState: function (args) { return api.invoke('plugin:window-state|restore_state', args || {}); }
    })
  });
})();
