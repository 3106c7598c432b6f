// The always-on-top mini window: the focus timer and today's progress.
(function () {
  'use strict';
  var W = window.LumraWidgets;
  var notified = false;

  function notifyFinished(task) {
    var api = window.__WEBVIEW__;
    if (!api || !api.notification) return;
    try {
      api.notification.sendNotification({
        title: 'خلصت جلسة التركيز',
        body: task ? '«' + task + '» · خذ لك استراحة' : 'خذ لك استراحة'
      });
    } catch (err) {
      // A notification that can't be shown is dropped.
    }
  }

  function render() {
    var f = W.focus();
    var elapsed = Math.round((100 * (f.total - f.left)) / f.total);
    W.paint(W.$('#fring'), W.ring(64, elapsed, 6, '#C6F432', 'rgba(255,255,255,.18)', '', 10));
    W.$('#clock').textContent = W.mmss(f.left);
    W.$('#ftask').textContent = f.task ? f.task : f.running ? 'تركيز' : 'اضغط وابدأ 25 دقيقة';

    if (f.finished && !notified) {
      notified = true;
      notifyFinished(f.task);
    }
    if (!f.finished) notified = false;

    W.trayTitle(f);

    var tasks = W.today().tasks || [];
    var done = tasks.filter(function (task) {
      return task && task.done;
    }).length;
    var pct = tasks.length ? Math.round((100 * done) / tasks.length) : 0;
    W.paint(W.$('#tring'), W.ring(71, pct, 7));
    W.$('#count').textContent = done + '/' + tasks.length;
    W.$('#next').innerHTML = W.nextLine(W.nextMeeting());
  }

  W.$('#focus').addEventListener('click', function () {
    W.toggleFocus();
    render();
  });

  W.$('#today').addEventListener('click', function () {
    W.act.open('lumra://today');
  });

  W.$('#close').addEventListener('click', function () {
    W.act.mini(false);
  });

  W.$('#min').addEventListener('click', function () {
    var api = window.__WEBVIEW__;
    if (api && api.window) Promise.resolve(api.window.minimize()).then(null, function () {});
  });

  W.onChange(render);
  render();
})();
