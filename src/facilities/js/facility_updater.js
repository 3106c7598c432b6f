(function () {
  'use strict';
  var api = window.__WEBVIEW__;
  if (!api) return;
  Object.defineProperty(api, 'updater', {
    enumerable: true,
    value: Object.freeze({
      check: function (args) { return api.invoke('plugin:updater|check', args || {}); }
    })
  });
})();
