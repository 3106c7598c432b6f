// Desktop session installer. The bridge calls installDesktopSession on pages of the web
// client; the web client reads window.__LUMRA_DESKTOP__ at start and awaits its `ready`.
(function () {
  'use strict';

  function settle(invoke, command, fallback) {
    var call;
    try {
      call = Promise.resolve(invoke(command, {}));
    } catch (err) {
      call = Promise.reject(err);
    }
    return call.then(
      function (value) { return value; },
      function () { return fallback; }
    );
  }

  function installDesktopSession(invoke) {
    var session = {
      user: null,
      version: '',
      snapshot: null,
      pending: true,
      signOut: function () {
        return invoke('sign_out', {});
      }
    };

    var status = settle(invoke, 'session_status', null);
    var version = settle(invoke, 'app_version', '');
    var snapshot = settle(invoke, 'cloud_snapshot', null);

    session.ready = Promise.all([status, version, snapshot]).then(function (answers) {
      try {
        var st = answers[0];
        var ver = answers[1];
        var snap = answers[2];
        session.version = ver ? String(ver) : '';
        if (st && typeof st === 'object' && st.signedIn === true) {
          session.user = { name: st.label ? st.label : '', email: st.email ? st.email : '' };
        } else {
          session.user = null;
        }
        session.snapshot = snap === undefined || snap === null ? null : snap;
        session.pending = false;
        if (session.user === null) {
          return Promise.resolve(invoke('sign_out', {})).then(
            function () { return session; },
            function () { return session; }
          );
        }
        return session;
      } catch (err) {
        session.pending = false;
        return session;
      }
    });

    window.__LUMRA_DESKTOP__ = session;
    return session;
  }

  window.LumraDesktopSession = { installDesktopSession: installDesktopSession };
})();
