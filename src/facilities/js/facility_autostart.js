(function () {
  'use strict';
  var api = window.__WEBVIEW__;
  if (!api) return;
  Object.defineProperty(api, 'autostart', {
    enumerable: true,
    value: Object.freeze({
      isEnabled: function (args) { return api.invoke('plugin:autostart|is_enabled', args || {}); }
    })
  });
})();
