// The always-on-top mini window: the focus timer and today's progress.
(function () {
  'use strict';
  var W = window.LumraWidgets;
  var notified = false;
  // What the last render wrote into each element: a render writes only what changed, so a
  // widget nobody looks at costs no layout, paint or frame while its view stays the same.
  var written = {};
  // The counts of the day's tasks, taken once per adopted plan rather than at every render.
  var counted = { tasks: undefined, count: 0, done: 0 };

  function write(id, value, how) {
    if (written[id] === value) return;
    written[id] = value;
    var element = W.$('#' + id);
    if (how === 'paint') W.paint(element, value);
    else if (how === 'html') element.innerHTML = value;
    else element.textContent = value;
  }

  function counts() {
    var list = W.today().tasks;
    if (counted.tasks !== list) {
      var tasks = list || [];
      var done = 0;
      for (var i = 0; i < tasks.length; i++) {
        if (tasks[i] && tasks[i].done) done++;
      }
      counted = { tasks: list, count: tasks.length, done: done };
    }
    return counted;
  }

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
    write('fring', W.ring(64, elapsed, 6, '#C6F432', 'rgba(255,255,255,.18)', '', 10), 'paint');
    write('clock', W.mmss(f.left));
    write('ftask', f.task ? f.task : f.running ? 'تركيز' : 'اضغط وابدأ 25 دقيقة');

    if (f.finished && !notified) {
      notified = true;
      notifyFinished(f.task);
    }
    if (!f.finished) notified = false;

    W.trayTitle(f);

    var day = counts();
    var pct = day.count ? Math.round((100 * day.done) / day.count) : 0;
    write('tring', W.ring(71, pct, 7), 'paint');
    write('count', day.done + '/' + day.count);
    write('next', W.nextLine(W.nextMeeting()), 'html');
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
