// Desktop bridge: runs at document start on every page of the main window, before the
// page's own scripts and before its root element exists.
(function () {
  'use strict';
  if (window.__lumraBridge) return;
  window.__lumraBridge = true;

  // The maker's domain and its development domain, filled in from the build configuration
  // when the asset table is made. A page is remote when its host is one of them or lies
  // below one.
  var MAKER_DOMAINS = ['@LUMRA_MAKER_DOMAIN@', '@LUMRA_MAKER_DEV_DOMAIN@'];
  var KEYS = ['qv-tasks', 'qv-meet', 'qv-settings'];
  var HYDRATED = 'lumra-hydrated';
  var QUICK_ADD = 'lumra-quick-add';
  var FAB = '[data-testid="fab"]';

  function isRemoteHost(host) {
    host = String(host || '').toLowerCase();
    for (var i = 0; i < MAKER_DOMAINS.length; i++) {
      var domain = MAKER_DOMAINS[i];
      if (host === domain) return true;
      var tail = '.' + domain;
      if (host.length > tail.length && host.slice(host.length - tail.length) === tail) return true;
    }
    return false;
  }

  var remote = isRemoteHost(location.hostname);

  function invoke(command, args) {
    var api = window.__WEBVIEW__;
    if (api && typeof api.invoke === 'function') return api.invoke(command, args || {});
    var internals = window.__WEBVIEW_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') {
      return internals.invoke(command, args || {});
    }
    return Promise.reject(new Error('ipc'));
  }

  function ignore() {}

  if (remote && window.LumraDesktopSession) {
    window.LumraDesktopSession.installDesktopSession(invoke);
  }

  function markDesktop() {
    var root = document.documentElement;
    if (root) {
      root.setAttribute('data-desktop', '1');
      return;
    }
    document.addEventListener('DOMContentLoaded', function () {
      var later = document.documentElement;
      if (later) later.setAttribute('data-desktop', '1');
    });
  }
  markDesktop();

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function ymd() {
    var d = new Date();
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
  }

  function quickAdd() {
    var fab = document.querySelector(FAB);
    if (fab) {
      fab.click();
      return;
    }
    window.sessionStorage.setItem(QUICK_ADD, '1');
    location.hash = 'home';
    location.reload();
  }

  function open(url) {
    var route = url === undefined || url === null ? '' : String(url);
    if (route.indexOf('lumra://') === 0) route = route.slice('lumra://'.length);
    route = route.replace(/^\/+/, '').replace(/\/+$/, '');
    if (route === '' || route.indexOf('auth') === 0) return;
    if (route === 'new' || route === 'quick-add' || route.indexOf('add') === 0) {
      quickAdd();
      return;
    }
    if ('#' + route !== location.hash) {
      location.hash = route;
      location.reload();
    }
  }

  function notify(title, body) {
    var api = window.__WEBVIEW__;
    var notification = api && api.notification;
    if (!notification) return Promise.resolve(false);
    return Promise.resolve(notification.isPermissionGranted())
      .then(function (granted) {
        if (granted) return true;
        return Promise.resolve(notification.requestPermission()).then(function (answer) {
          return answer === 'granted';
        });
      })
      .then(function (allowed) {
        if (allowed) notification.sendNotification({ title: title, body: body });
        return allowed;
      });
  }

  function wireListeners() {
    var api = window.__WEBVIEW__;
    if (!api || !api.event || typeof api.event.listen !== 'function') {
      setTimeout(wireListeners, 40);
      return;
    }
    api.event.listen('lumra:quick-add', function () {
      if (remote) quickAdd();
    });
    api.event.listen('lumra:open', function (event) {
      if (remote) open(event ? event.payload : undefined);
    });
    api.event.listen('lumra:widgets-changed', function (event) {
      if (!remote || !event || event.payload !== 'tasks') return;
      window.sessionStorage.removeItem(HYDRATED);
      location.reload();
    });
  }
  wireListeners();

  window.lumraDesktop = { notify: notify, quickAdd: quickAdd, open: open };

  if (!remote) return;

  // Storage gate over the web client's day records.
  var proto = Storage.prototype;
  var savedGet = proto.getItem;
  var savedSet = proto.setItem;

  function isLocal(storage) {
    return storage === window.localStorage;
  }

  function isKey(key) {
    return KEYS.indexOf(String(key)) >= 0;
  }

  if (savedGet.call(window.sessionStorage, HYDRATED) !== '1') {
    var root = document.documentElement;
    if (root) root.style.visibility = 'hidden';

    proto.getItem = function (key) {
      if (isLocal(this)) {
        var name = String(key);
        if (name === 'qv-tasks') return JSON.stringify({ day: ymd(), tasks: [] });
        if (name === 'qv-meet') return JSON.stringify({ day: ymd(), meetings: [] });
      }
      return savedGet.apply(this, arguments);
    };
    proto.setItem = function (key) {
      if (isLocal(this) && isKey(key)) return;
      return savedSet.apply(this, arguments);
    };

    invoke('cloud_snapshot', {})
      .then(function (snapshot) {
        proto.getItem = savedGet;
        proto.setItem = savedSet;
        var local = window.localStorage;
        savedSet.call(local, 'qv-tasks', JSON.stringify(snapshot.tasksState));
        savedSet.call(local, 'qv-meet', JSON.stringify(snapshot.meetState));
        var patch = snapshot.settingsPatch;
        if (patch !== null && typeof patch === 'object' && !Array.isArray(patch)) {
          var settings = JSON.parse(savedGet.call(local, 'qv-settings') || '{}');
          Object.keys(patch).forEach(function (name) {
            settings[name] = patch[name];
          });
          savedSet.call(local, 'qv-settings', JSON.stringify(settings));
        }
        savedSet.call(window.sessionStorage, HYDRATED, '1');
        location.reload();
      })
      .then(null, function () {
        invoke('show_offline', {}).then(null, ignore);
      });
    return;
  }

  var pushTimer = null;

  function readRecord(key) {
    var text = savedGet.call(window.localStorage, key);
    if (text === null || text === undefined || text === '') return null;
    try {
      return JSON.parse(text);
    } catch (err) {
      return null;
    }
  }

  function push() {
    pushTimer = null;
    invoke('cloud_apply_local', {
      tasks: readRecord('qv-tasks'),
      meetings: readRecord('qv-meet'),
      settings: readRecord('qv-settings')
    }).then(null, function () {
      var api = window.__WEBVIEW__;
      if (api && api.notification) {
        api.notification.sendNotification({ title: 'لومرا', body: 'ما انحفظ التغيير على السحابة' });
      }
    });
  }

  function schedulePush() {
    if (pushTimer !== null) clearTimeout(pushTimer);
    pushTimer = setTimeout(push, 300);
  }

  proto.setItem = function (key) {
    var result = savedSet.apply(this, arguments);
    if (isLocal(this) && isKey(key)) schedulePush();
    return result;
  };

  window.addEventListener('offline', function () {
    invoke('show_offline', {}).then(null, ignore);
  });

  document.addEventListener('DOMContentLoaded', function () {
    if (savedGet.call(window.sessionStorage, QUICK_ADD) === null) return;
    window.sessionStorage.removeItem(QUICK_ADD);
    setTimeout(function () {
      var fab = document.querySelector(FAB);
      if (fab) fab.click();
    }, 500);
  });
})();
