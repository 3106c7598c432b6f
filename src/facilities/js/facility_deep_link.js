(function () {
  'use strict';
  var api = window.__WEBVIEW__;
  if (!api) return;
  Object.defineProperty(api, 'deepLink', {
    enumerable: true,
    value: Object.freeze({
      getCurrent: function (args) { return api.invoke('plugin:deep-link|get_current', args || {}); }
    })
  });
})();
