// Runs in the bridge world of every frame: carries the page's calls to the native side,
// adding what only this world can vouch for (the frame's URL, whether it is the top one).
// A call arrives as "<id> <JSON of {cmd, args}>" and goes on unparsed, as
// "<1 if top frame, else 0><frame URL>\n<JSON of {cmd, args}>"; its answer goes back as
// "<id> v<JSON value>" or "<id> e<error message>".
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wvcall;
  if (!handler) return;
  // Whether this frame is the page itself: a frame never changes place.
  var top = window === window.top ? '1' : '0';
  // One answer event, set anew for each answer; a fresh one only while it is still being
  // dispatched (an answer given from within a listener of another answer).
  var reply = document.createEvent('CustomEvent');
  function answer(id, text) {
    var event = reply.eventPhase === 0 ? reply : document.createEvent('CustomEvent');
    event.initCustomEvent('__wv_reply', false, false, id + ' ' + text);
    window.dispatchEvent(event);
  }
  function ready() { window.dispatchEvent(new CustomEvent('__wv_relay_ready')); }
  window.addEventListener('__wv_hello', ready);
  window.addEventListener('__wv_call', function (e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    var space = text.indexOf(' ');
    var id = space > 0 ? text.slice(0, space) : '';
    if (!/^[0-9]+$/.test(id)) return;
    // One string: a plain string crosses to the native side far cheaper than an object.
    // A URL never holds a line break (the URL parser drops them); one that did is refused.
    var url = String(location.href);
    if (url.indexOf('\n') >= 0) return answer(id, 'emalformed call');
    handler.postMessage(top + url + '\n' + text.slice(space + 1))
      .then(function (value) { answer(id, 'v' + value); },
            function (err) { answer(id, 'e' + (err && err.message !== undefined ? err.message : String(err))); });
  });
  ready();
})();
