(function () {
  'use strict';
  var api = window.__WEBVIEW__;
  if (!api) return;
  Object.defineProperty(api, 'notification', {
    enumerable: true,
    value: Object.freeze({
      isPermissionGranted: function () {
        return api.invoke('plugin:notification|is_permission_granted', {});
      },
      requestPermission: function () {
        return api.invoke('plugin:notification|request_permission', {});
      },
      sendNotification: function (options) {
        if (typeof options === 'string') options = { title: options };
        api.invoke('plugin:notification|notify', { options: options || {} }).catch(function () {});
      }
    })
  });
})();
