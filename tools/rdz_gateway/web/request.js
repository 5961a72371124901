// Requests to the gateway's API. Any 401 means the session is gone: back to the
// sign-in page, which returns here afterwards.
export class HttpError extends Error {
  constructor(status, text) {
    super(text || `HTTP ${status}`);
    this.status = status;
  }
}

export function toLogin() {
  const here = location.pathname + location.search;
  location.replace(`/login.html?next=${encodeURIComponent(here)}`);
}

export async function api(path, { method = 'GET', json, body, type, signal } = {}) {
  const headers = {};
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  } else if (type) {
    headers['Content-Type'] = type;
  }
  const reply = await fetch(path, { method, headers, body, signal, credentials: 'same-origin', cache: 'no-store' });
  if (reply.status === 401) {
    toLogin();
    throw new HttpError(401, 'signed out');
  }
  if (!reply.ok) {
    let text = '';
    try { text = (await reply.json()).error || ''; } catch { /* not JSON */ }
    throw new HttpError(reply.status, text || `${method} ${path}: ${reply.status}`);
  }
  return reply;
}

export async function apiJson(path, options) {
  return (await api(path, options)).json();
}

// ws:// or wss:// for a path of this site.
export function wsUrl(path) {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}${path}`;
}

export function cameraPath(id, tail) {
  return `/api/cameras/${encodeURIComponent(id)}/${tail}`;
}
