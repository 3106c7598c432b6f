// Shared core of the glance and mini widget pages: today's plan as the native side last
// gave it, the focus timer, the markup both pages show, and the periodic refresh.
(function () {
  'use strict';

  var api = window.__WEBVIEW__;
  var FOCUS_MIN = 25 * 60 * 1000;

  var state = { ready: false, tasks: [], meeting: null, focus: null };
  var listeners = [];
  var lastTitle;
  // Sequence numbers of the plan requests, so that an answer computed before this page
  // reported the end of its own session can't restart that session.
  var requestSeq = 0;

  function noop() {}

  function invoke(command, args) {
    if (!api || typeof api.invoke !== 'function') return Promise.reject(new Error('ipc'));
    try {
      return Promise.resolve(api.invoke(command, args || {}));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function $(selector, root) {
    return (root || document).querySelector(selector);
  }

  function paint(element, html) {
    element.innerHTML = html;
    var styled = element.querySelectorAll('[data-css]');
    for (var i = 0; i < styled.length; i++) {
      styled[i].style.cssText = styled[i].getAttribute('data-css');
    }
  }

  function esc(value) {
    var text = value === undefined || value === null ? '' : String(value);
    return text
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function ymd() {
    var d = new Date();
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
  }

  function today() {
    return { day: ymd(), tasks: state.ready ? state.tasks : null, seeded: state.ready };
  }

  function nextMeeting() {
    return state.meeting;
  }

  function sortTasks(list) {
    var open = [];
    var done = [];
    (list || []).forEach(function (task) {
      (task && task.done ? done : open).push(task);
    });
    return open.concat(done);
  }

  function emit() {
    listeners.slice().forEach(function (render) {
      try {
        render();
      } catch (err) {
        setTimeout(function () { throw err; });
      }
    });
  }

  function focusState() {
    return state.focus || { endsAt: null, left: FOCUS_MIN, total: FOCUS_MIN, task: null };
  }

  function focus() {
    var record = focusState();
    var total = record.total ? record.total : FOCUS_MIN;
    var running = record.endsAt !== null && record.endsAt !== undefined;
    var left;
    if (running) left = Math.max(0, record.endsAt - Date.now());
    else left = record.left === null || record.left === undefined ? total : record.left;
    return {
      running: running && left > 0,
      left: left,
      total: total,
      task: record.task ? record.task : null,
      finished: running && left === 0
    };
  }

  // A session this page started reports its end once, as a pause with nothing left, so
  // that the native focus state stops running and records the session as completed.
  function reportFinished() {
    var record = state.focus;
    if (!record || !record.own || record.reported) return;
    var f = focus();
    if (!f.finished) return;
    record.reported = true;
    record.reportedAfter = requestSeq;
    invoke('focus_set', { running: false, left: 0, total: f.total, task: f.task }).then(noop, noop);
  }

  function adopt(answer, seq) {
    if (!answer) return;
    reportFinished();
    state.ready = !!answer.ready;
    state.tasks = answer.tasks || [];
    state.meeting = answer.meeting || null;
    var stale = state.focus && state.focus.reported && seq <= state.focus.reportedAfter;
    if (answer.focus && !focus().running && !stale) {
      var f = answer.focus;
      var total = f.total ? f.total : FOCUS_MIN;
      var left = f.left === null || f.left === undefined ? total : f.left;
      state.focus = {
        endsAt: f.running === true ? Date.now() + left : null,
        left: left,
        total: total,
        task: f.task ? f.task : null
      };
    }
    emit();
  }

  function request(command, args) {
    var seq = ++requestSeq;
    return invoke(command, args).then(function (answer) {
      adopt(answer, seq);
    });
  }

  function refresh() {
    request('cloud_today', {}).then(noop, noop);
  }

  function toggleTask(id) {
    request('cloud_toggle_task', { id: id }).then(noop, noop);
  }

  function persistFocus() {
    var f = focus();
    invoke('focus_set', { running: f.running, left: f.left, total: f.total, task: f.task }).then(
      noop,
      noop
    );
  }

  function firstOpenTask() {
    var list = today().tasks;
    if (!list) return null;
    var open = sortTasks(list).filter(function (task) {
      return !task.done;
    });
    return open.length && open[0].title ? open[0].title : null;
  }

  function startFocus() {
    var f = focus();
    var length = f.finished || f.left === 0 ? f.total : f.left;
    state.focus = {
      endsAt: Date.now() + length,
      left: length,
      total: f.total,
      task: f.task || firstOpenTask(),
      own: true
    };
    emit();
    persistFocus();
  }

  function pauseFocus() {
    var f = focus();
    state.focus = { endsAt: null, left: f.left, total: f.total, task: f.task };
    emit();
    persistFocus();
  }

  function toggleFocus() {
    if (focus().running) pauseFocus();
    else startFocus();
  }

  function mmss(ms) {
    var seconds = Math.ceil(ms / 1000);
    var minutes = Math.floor(seconds / 60);
    return pad2(minutes) + ':' + pad2(seconds % 60);
  }

  function ring(size, pct, stroke, color, track, label, fs) {
    stroke = stroke === undefined || stroke === null ? 8 : stroke;
    color = color === undefined || color === null ? '#C6F432' : color;
    track = track === undefined || track === null ? 'rgba(255,255,255,.18)' : track;
    if (!fs) fs = Math.floor(size * 0.26);
    if (label === undefined || label === null) label = pct + '%';
    var r = (size - stroke) / 2;
    var c = 2 * Math.PI * r;
    var mid = size / 2;
    var circle = '<circle cx="' + mid + '" cy="' + mid + '" r="' + r + '" fill="none" stroke-width="' +
      esc(stroke) + '"';
    return '<div class="ring" data-css="width:' + size + 'px;height:' + size + 'px">' +
      '<svg width="' + size + '" height="' + size + '">' +
      circle + ' stroke="' + esc(track) + '"/>' +
      circle + ' stroke="' + esc(color) + '" stroke-linecap="round" stroke-dasharray="' +
      (c * pct) / 100 + ' ' + c + '"/>' +
      '</svg><b class="num" data-css="font-size:' + fs + 'px">' + esc(label) + '</b></div>';
  }

  var CHECK = '<path d="M5 12.5l4.5 4.5L19 7.5"/>';
  var CHK = '<svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="#fff" ' +
    'stroke-width="3.4" stroke-linecap="round">' + CHECK + '</svg>';
  var LOGO = '<span class="logo"><svg width="13" height="13" viewBox="0 0 24 24" fill="none" ' +
    'stroke="#fff" stroke-width="3.2" stroke-linecap="round">' + CHECK + '</svg></span>';
  var MIC = '<svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" ' +
    'stroke-width="2.3" stroke-linecap="round"><rect x="9" y="3" width="6" height="11" rx="3"/>' +
    '<path d="M5 11a7 7 0 0 0 14 0M12 18v3"/></svg>';

  function taskRows(list) {
    if (!list || !list.length) {
      return '<div class="empty">ما عندك مهام اليوم. فضفض ونرتبها لك.</div>';
    }
    return list.map(function (task) {
      var done = !!task.done;
      return '<div class="task' + (done ? ' done' : '') + '" role="button" tabindex="0" data-task="' +
        esc(task.id) + '" aria-pressed="' + (done ? 'true' : 'false') + '">' +
        '<span class="chk">' + (done ? CHK : '') + '</span>' +
        '<span class="t">' + esc(task.title) + '</span>' +
        '<small>' + esc(task.time) + '</small></div>';
    }).join('');
  }

  function nextLine(m) {
    if (!m) return 'ما فيه اجتماعات باقية اليوم';
    return 'التالي: <b>' + esc(m.title) + '</b> <span class="num">' + esc(m.start) + '</span>';
  }

  var act = {
    capture: function () {
      invoke('widget_quick_add', {}).then(noop, noop);
    },
    open: function (url) {
      invoke('widget_open', { url: url }).then(noop, noop);
    },
    mini: function (show) {
      invoke('widget_mini', { show: show }).then(noop, noop);
    },
    hide: function () {
      if (!api || !api.window) return;
      Promise.resolve(api.window.hide()).then(noop, noop);
    }
  };

  function onChange(render) {
    listeners.push(render);
    if (api && api.event && typeof api.event.listen === 'function') {
      Promise.resolve(api.event.listen('lumra:widgets-changed', refresh)).then(noop, noop);
    }
    window.addEventListener('focus', refresh);
    setInterval(function () {
      reportFinished();
      render();
    }, 1000);
    setInterval(refresh, 5000);
    refresh();
  }

  function trayTitle(f) {
    var title = f.running ? mmss(f.left) : '';
    if (title === lastTitle) return;
    lastTitle = title;
    invoke('widget_tray_title', { title: title === '' ? null : title }).then(noop, noop);
  }

  function fitHeight(width) {
    if (!api || !api.window) return;
    var height = Math.ceil(document.body.scrollHeight);
    Promise.resolve(api.window.setSize(width, height)).then(noop, noop);
  }

  window.LumraWidgets = {
    $: $,
    paint: paint,
    today: today,
    nextMeeting: nextMeeting,
    sortTasks: sortTasks,
    toggleTask: toggleTask,
    focus: focus,
    toggleFocus: toggleFocus,
    startFocus: startFocus,
    mmss: mmss,
    ring: ring,
    taskRows: taskRows,
    nextLine: nextLine,
    act: act,
    onChange: onChange,
    trayTitle: trayTitle,
    fitHeight: fitHeight,
    LOGO: LOGO,
    MIC: MIC
  };
})();
