// Runs in the bridge world of every frame: carries the page's calls to the native side,
// adding what only this world can vouch for (the frame's URL, whether it is the top one).
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wvcall;
  if (!handler) return;
  function ready() { window.dispatchEvent(new CustomEvent('__wv_relay_ready')); }
  window.addEventListener('__wv_hello', ready);
  window.addEventListener('__wv_call', function (e) {
    var call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (!call || typeof call.id !== 'number') return;
    var message = JSON.stringify({
      cmd: call.cmd,
      args: call.args,
      url: String(location.href),
      top: window === window.top
    });
    function answer(reply) {
      reply.id = call.id;
      window.dispatchEvent(new CustomEvent('__wv_reply', { detail: JSON.stringify(reply) }));
    }
    handler.postMessage(message).then(
      function (value) { answer({ ok: true, value: String(value) }); },
      function (err) { answer({ ok: false, error: err && err.message !== undefined ? err.message : String(err) }); });
  });
  ready();
})();
