// Stand-in web client of the planner: a few routes, today's tasks and meetings kept in
// local storage (qv-tasks, qv-meet, qv-settings) and a quick-add button.
(function () {
  'use strict';

  // Read once, synchronously, at start.
  var desktop = window.__LUMRA_DESKTOP__ || null;

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function today() {
    var d = new Date();
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
  }

  function read(key) {
    var text = window.localStorage.getItem(key);
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch (err) {
      return null;
    }
  }

  function write(key, value) {
    window.localStorage.setItem(key, JSON.stringify(value));
  }

  function newId() {
    if (window.crypto && window.crypto.randomUUID) return window.crypto.randomUUID();
    return 'id-' + Date.now().toString(16) + '-' + Math.random().toString(16).slice(2, 10);
  }

  function tasksRecord() {
    var record = read('qv-tasks');
    if (!record || record.day !== today() || !Array.isArray(record.tasks)) {
      return { day: today(), tasks: [] };
    }
    return record;
  }

  function meetRecord() {
    var record = read('qv-meet');
    if (!record || record.day !== today() || !Array.isArray(record.meetings)) {
      return { day: today(), meetings: [] };
    }
    return record;
  }

  function settings() {
    var value = read('qv-settings');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  }

  function makeTask(title, time) {
    return {
      cal: '', date: today(), done: false, dur: 30, id: newId(), person: null, prio: false,
      project: '', subs: [], time: time || '', title: title
    };
  }

  function makeMeeting(title, start, end) {
    return {
      date: today(), end: end || '', id: newId(), src: 'other', start: start || '09:00',
      title: title, who: ''
    };
  }

  // The client's own demo data: written once per browser profile (marked under qv-demo) into
  // an empty day, when there is no cloud snapshot to show.
  function seedDemo() {
    if (desktop && desktop.snapshot) return;
    if (window.localStorage.getItem('qv-demo') !== null) return;
    if (tasksRecord().tasks.length || meetRecord().meetings.length) return;
    write('qv-tasks', { day: today(), tasks: [makeTask('جرّب لومرا', '10:00')] });
    write('qv-meet', { day: today(), meetings: [makeMeeting('اجتماع تجريبي', '16:00', '16:30')] });
    window.localStorage.setItem('qv-demo', '1');
  }

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (name) {
      node.setAttribute(name, attrs[name]);
    });
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function route() {
    var hash = location.hash.replace(/^#/, '');
    return hash || 'home';
  }

  function renderDay(view) {
    var tasks = tasksRecord();
    var meet = meetRecord();

    view.appendChild(el('h2', {}, 'مهام اليوم'));
    var list = el('ul', { id: 'tasks' });
    if (!tasks.tasks.length) list.appendChild(el('li', { class: 'empty' }, 'ما فيه مهام'));
    tasks.tasks.forEach(function (task) {
      var row = el('li', { 'data-task': task.id, class: task.done ? 'done' : '' });
      var box = el('input', { type: 'checkbox', 'data-act': 'toggle' });
      box.checked = !!task.done;
      box.addEventListener('change', function () {
        var record = tasksRecord();
        record.tasks.forEach(function (t) {
          if (t.id === task.id) t.done = !t.done;
        });
        write('qv-tasks', record);
        render();
      });
      var del = el('button', { type: 'button', 'data-act': 'delete' }, 'احذف');
      del.addEventListener('click', function () {
        var record = tasksRecord();
        record.tasks = record.tasks.filter(function (t) { return t.id !== task.id; });
        write('qv-tasks', record);
        render();
      });
      row.appendChild(box);
      row.appendChild(el('span', { class: 'title' }, task.title));
      row.appendChild(el('small', {}, task.time || ''));
      row.appendChild(del);
      list.appendChild(row);
    });
    view.appendChild(list);

    view.appendChild(el('h2', {}, 'اجتماعات اليوم'));
    var meetings = el('ul', { id: 'meetings' });
    if (!meet.meetings.length) meetings.appendChild(el('li', { class: 'empty' }, 'ما فيه اجتماعات'));
    meet.meetings.forEach(function (m) {
      var row = el('li', { 'data-meeting': m.id });
      var del = el('button', { type: 'button', 'data-act': 'delete' }, 'احذف');
      del.addEventListener('click', function () {
        var record = meetRecord();
        record.meetings = record.meetings.filter(function (x) { return x.id !== m.id; });
        write('qv-meet', record);
        render();
      });
      row.appendChild(el('span', { class: 'title' }, m.title));
      row.appendChild(el('small', {}, m.start + (m.end ? '–' + m.end : '')));
      row.appendChild(del);
      meetings.appendChild(row);
    });
    view.appendChild(meetings);
  }

  function render() {
    var name = route();
    var view = document.getElementById('view');
    view.setAttribute('data-route', name);
    view.textContent = '';
    Array.prototype.forEach.call(document.querySelectorAll('header a'), function (a) {
      a.className = a.getAttribute('data-route') === name ? 'on' : '';
    });
    if (name === 'home' || name === 'today') {
      view.appendChild(el('h1', {}, name === 'home' ? 'أهلًا' : 'اليوم'));
      renderDay(view);
    } else if (name === 'vision') {
      view.appendChild(el('h1', {}, 'الرؤية'));
      view.appendChild(el('p', {}, 'أهدافك الكبيرة هنا.'));
    } else {
      view.appendChild(el('h1', {}, 'الصفحة مو موجودة'));
    }
    document.getElementById('theme').value = settings().theme || 'auto';
  }

  function renderSession() {
    var signout = document.getElementById('signout');
    if (!desktop) return;
    var user = desktop.user;
    document.getElementById('user').textContent = user ? user.name || user.email : '';
    document.getElementById('version').textContent = desktop.version ? 'v' + desktop.version : '';
    signout.hidden = !user;
  }

  function wire() {
    var quick = document.getElementById('quick');
    // Opens quick add; a second click leaves it open.
    document.getElementById('fab').addEventListener('click', function () {
      quick.hidden = false;
      document.getElementById('quickTitle').focus();
    });
    quick.addEventListener('submit', function (event) {
      event.preventDefault();
      var title = document.getElementById('quickTitle').value.trim();
      if (!title) return;
      var time = document.getElementById('quickTime').value;
      if (document.getElementById('quickKind').value === 'meeting') {
        var meet = meetRecord();
        meet.meetings.push(makeMeeting(title, time, document.getElementById('quickEnd').value));
        write('qv-meet', meet);
      } else {
        var record = tasksRecord();
        record.tasks.push(makeTask(title, time));
        write('qv-tasks', record);
      }
      quick.reset();
      quick.hidden = true;
      render();
    });
    document.getElementById('theme').addEventListener('change', function (event) {
      var value = settings();
      value.theme = event.target.value;
      write('qv-settings', value);
    });
    document.getElementById('signout').addEventListener('click', function () {
      if (desktop) desktop.signOut();
    });
    window.addEventListener('hashchange', render);
  }

  function start() {
    wire();
    seedDemo();
    renderSession();
    render();
    document.documentElement.setAttribute('data-rendered', '1');
  }

  if (desktop && desktop.ready) {
    desktop.ready.then(start);
  } else {
    start();
  }
})();
