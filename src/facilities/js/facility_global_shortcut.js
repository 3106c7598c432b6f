(function () {
  'use strict';
  var api = window.__WEBVIEW__;
  if (!api) return;
  Object.defineProperty(api, 'globalShortcut', {
    enumerable: true,
    value: Object.freeze({
      isRegistered: function (args) { return api.invoke('plugin:global-shortcut|is_registered', args || {}); }
    })
  });
})();
