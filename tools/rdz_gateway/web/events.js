// The events panel: server-sent events from /api/events, newest first. Each entry
// keeps the event's own time and the moment this page showed it.
const MAX_EVENTS = 200;

export function startEvents(list, status, { name = (id) => id, onevent = () => {} } = {}) {
  let source = null;
  const connect = () => {
    source = new EventSource('/api/events', { withCredentials: true });
    source.onopen = () => { status.textContent = 'live'; };
    source.onerror = () => {
      // EventSource retries by itself; a closed one (401, 403) is checked through the API.
      status.textContent = source.readyState === EventSource.CLOSED ? 'closed' : 'reconnecting';
      if (source.readyState === EventSource.CLOSED) {
        fetch('/api/me', { credentials: 'same-origin' }).then((r) => {
          if (r.status === 401) location.replace('/login.html');
          else setTimeout(connect, 3000);
        }, () => setTimeout(connect, 3000));
      }
    };
    source.onmessage = (e) => {
      let ev;
      try { ev = JSON.parse(e.data); } catch { return; }
      show(ev);
      onevent(ev);
    };
  };

  const show = (ev) => {
    const shown = Date.now();
    const item = document.createElement('li');
    item.className = `event kind-${String(ev.kind || 'other').replace(/[^a-z]/g, '')}`;
    item.dataset.camera = ev.camera ?? '';
    item.dataset.kind = ev.kind ?? '';
    item.dataset.code = String(ev.code ?? '');
    item.dataset.time = ev.time ?? '';
    item.dataset.shown = String(shown);
    const when = document.createElement('time');
    const t = new Date(ev.time);
    when.dateTime = ev.time ?? '';
    when.textContent = Number.isNaN(t.getTime()) ? '' : t.toLocaleTimeString([], { hour12: false });
    const who = document.createElement('span');
    who.className = 'camera';
    who.textContent = ev.camera ? name(ev.camera) : '';
    const kind = document.createElement('span');
    kind.className = 'kind';
    kind.textContent = ev.kind ?? '';
    const text = document.createElement('span');
    text.className = 'text';
    text.textContent = ev.text ?? '';
    item.append(when, who, kind, text);
    list.prepend(item);
    while (list.children.length > MAX_EVENTS) list.lastElementChild.remove();
  };

  connect();
  return { close: () => source && source.close() };
}
