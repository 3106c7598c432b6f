// The glance pop-up: today's ring, the next meeting, up to three tasks, quick add and focus.
(function () {
  'use strict';
  var W = window.LumraWidgets;
  var NO_PLAN = '<div class="empty">افتح لومرا مرة عشان نجهّز يومك هنا.</div>';
  var last = null;
  // The parts that follow from the day's tasks alone, made once per adopted plan rather than
  // at every render: sorting thousands of tasks each second would cost more than the rest.
  var planned = { tasks: undefined };

  function planParts(list) {
    if (planned.tasks === list) return planned;
    var tasks = list || [];
    var done = 0;
    for (var i = 0; i < tasks.length; i++) {
      if (tasks[i] && tasks[i].done) done++;
    }
    planned = {
      tasks: list,
      count: tasks.length,
      done: done,
      rows: list === null ? NO_PLAN : W.taskRows(W.sortTasks(tasks).slice(0, 3))
    };
    return planned;
  }

  function placeholder(name, markup) {
    var holder = W.$('[data-ph="' + name + '"]');
    if (holder) holder.outerHTML = markup;
  }

  function render() {
    var plan = planParts(W.today().tasks);
    var count = plan.count;
    var done = plan.done;
    var pct = count ? Math.round((100 * done) / count) : 0;
    var f = W.focus();

    var parts = {
      ring: W.ring(64, pct, 7, '#6D5BFF', '#EEEBFF', done + '/' + count, 16),
      next: W.nextLine(W.nextMeeting()),
      tasks: plan.rows,
      label: f.running ? W.mmss(f.left) + ' · وقّف' : 'ابدأ تركيز'
    };

    W.trayTitle(f);

    if (last && last.ring === parts.ring && last.next === parts.next &&
        last.tasks === parts.tasks && last.label === parts.label) {
      return;
    }
    last = parts;
    W.paint(W.$('#ring'), parts.ring);
    W.$('#next').innerHTML = parts.next;
    W.$('#tasks').innerHTML = parts.tasks;
    W.$('#focusLbl').textContent = parts.label;
    W.fitHeight(380);
  }

  placeholder('logo', W.LOGO);
  placeholder('mic', W.MIC);

  W.$('#tasks').addEventListener('click', function (event) {
    var target = event.target;
    var row = target && target.closest ? target.closest('[data-task]') : null;
    if (!row) return;
    W.toggleTask(row.getAttribute('data-task'));
    render();
  });

  W.$('#capture').addEventListener('click', function () {
    W.act.hide();
    W.act.capture();
  });

  W.$('#focus').addEventListener('click', function () {
    var wasRunning = W.focus().running;
    W.toggleFocus();
    if (!wasRunning) W.act.mini(true);
    render();
  });

  W.$('#open').addEventListener('click', function () {
    W.act.hide();
    W.act.open('lumra://today');
  });

  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape') W.act.hide();
  });

  W.onChange(render);
  render();
})();
