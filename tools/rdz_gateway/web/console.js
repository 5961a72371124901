// The console: who is signed in, a grid of every camera, the large view of one,
// the PTZ pad and talk button for the selected camera, and the events panel.
// Page options: ?webrtc=0 (MSE only), ?webrtc_timeout=MS, ?layout=1|4|9|16,
// ?recordings=CAMERA[&day=YYYY-MM-DD] (that camera's recordings view).
import { api, apiJson, toLogin } from './request.js';
import { Player } from './player.js';
import { bindPtz } from './ptz.js';
import { startEvents } from './events.js';
import { Talk } from './talk.js';
import { RecordingsView } from './recordings.js';

const LAYOUTS = [1, 4, 9, 16];
const params = new URLSearchParams(location.search);
const options = {
  webrtc: params.get('webrtc') !== '0',
  webrtcTimeoutMs: Number(params.get('webrtc_timeout')) || 8000,
};

const $ = (id) => document.getElementById(id);
const grid = $('grid');
const state = {
  me: null,
  cameras: [],       // from GET /api/cameras
  tiles: new Map(),  // id -> {figure, video, player}
  layout: 4,
  page: 0,
  focused: null,     // the camera shown large
  recordings: null,  // the recordings view (while it is open no tile plays)
  selected: null,    // the camera the controls act on
};

function operator() { return state.me && state.me.role === 'operator'; }
function cameraName(id) {
  const c = state.cameras.find((x) => x.id === id);
  return c && c.name ? c.name : id;
}

function note(text) { $('control-note').textContent = text; }

function drawTile(tile) {
  const { figure, player } = tile;
  figure.dataset.state = player.state;
  figure.dataset.transport = player.transport;
  figure.dataset.frames = String(player.counter.frames());
  figure.querySelector('.state').textContent = player.state;
  figure.querySelector('.fps').textContent = player.state === 'live' ? player.fps.toFixed(0) : '–';
  figure.querySelector('.kbps').textContent = player.state === 'live' ? player.kbps.toFixed(0) : '–';
  figure.title = player.error && player.state !== 'live' ? player.error : `${cameraName(tile.id)} (${player.transport})`;
}

function makeTile(camera) {
  const figure = $('tile').content.firstElementChild.cloneNode(true);
  figure.dataset.camera = camera.id;
  figure.querySelector('.name').textContent = camera.name || camera.id;
  const video = figure.querySelector('video');
  video.muted = true;
  const tile = { id: camera.id, figure, video, player: null };
  figure.addEventListener('click', () => toggleFocus(camera.id));
  figure.addEventListener('keydown', (e) => { if (e.key === 'Enter') toggleFocus(camera.id); });
  return tile;
}

// Tiles on the current page play; the others stop, so no stream runs unseen.
function layout() {
  const per = state.focused ? 1 : state.layout;
  const ids = state.focused ? [state.focused] : state.cameras.map((c) => c.id);
  const pages = Math.max(1, Math.ceil(ids.length / per));
  state.page = Math.min(state.page, pages - 1);
  const recordings = Boolean(state.recordings && state.recordings.open);
  grid.hidden = recordings;
  const shown = new Set(recordings ? [] : ids.slice(state.page * per, state.page * per + per));
  grid.dataset.layout = String(per);
  grid.classList.toggle('focus', Boolean(state.focused));
  for (const c of state.cameras) {
    const tile = state.tiles.get(c.id);
    const visible = shown.has(c.id);
    tile.figure.hidden = !visible;
    if (visible && !tile.player) {
      tile.player = new Player(c.id, tile.video, { ...options, onchange: () => drawTile(tile) });
      if (c.state) tile.player.serverState(c.state);
      drawTile(tile);
    } else if (!visible && tile.player && (!state.focused || recordings)) {
      tile.player.stop();
      tile.player = null;
    }
  }
  $('page-label').textContent = pages > 1 ? `${state.page + 1} / ${pages}` : '';
  $('page-prev').hidden = $('page-next').hidden = pages <= 1;
  for (const b of document.querySelectorAll('[data-layout]')) {
    if (b.tagName === 'BUTTON') b.setAttribute('aria-pressed', String(!state.focused && !recordings && Number(b.dataset.layout) === state.layout));
  }
}

function select(id) {
  state.selected = id;
  for (const t of state.tiles.values()) t.figure.classList.toggle('selected', t.id === id);
  $('selected-name').textContent = id ? cameraName(id) : 'no camera selected';
  updateControls();
}

function toggleFocus(id) {
  state.focused = state.focused === id ? null : id;
  select(id);
  layout();
}

function updateControls() {
  const can = operator() && Boolean(state.selected);
  for (const b of document.querySelectorAll('#ptz button, #talk')) b.disabled = !can;
  $('open-recordings').disabled = !state.selected;
  if (!operator()) note('Watching only: PTZ and talk need an operator.');
  else if (!state.selected) note('Click a camera to control it.');
  else if (!talk.error) note('');
}

const talk = new Talk((t) => {
  const button = $('talk');
  button.setAttribute('aria-pressed', String(t.active));
  button.classList.toggle('on', t.active);
  if (t.error) note(`Talk: ${t.error}`);
});

// Hold to talk; a short click keeps it on until the next click.
function bindTalk(button) {
  let downAt = 0;
  let latched = false;
  button.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || button.disabled || !state.selected) return;
    button.setPointerCapture(e.pointerId);
    downAt = performance.now();
    if (latched) return;
    talk.start(state.selected);
  });
  const up = () => {
    if (!downAt) return;
    const held = performance.now() - downAt;
    downAt = 0;
    if (latched) { latched = false; talk.stop(); return; }
    if (held < 300 && talk.active) { latched = true; return; }
    talk.stop();
  };
  button.addEventListener('pointerup', up);
  button.addEventListener('pointercancel', () => { downAt = 0; latched = false; talk.stop(); });
  addEventListener('pagehide', () => talk.stop());
}

function openRecordings(id) {
  if (!id) return;
  state.recordings.show(id);
  layout();
}

async function refreshCameras() {
  try {
    const cameras = await apiJson('/api/cameras');
    for (const c of cameras) {
      const old = state.cameras.find((x) => x.id === c.id);
      if (old) Object.assign(old, c);
      const tile = state.tiles.get(c.id);
      if (tile && tile.player) tile.player.serverState(c.state);
    }
  } catch { /* the next round tries again */ }
}

async function main() {
  try {
    state.me = await apiJson('/api/me');
  } catch {
    return;  // api() went to the sign-in page
  }
  $('who').textContent = `${state.me.user} (${state.me.role})`;
  document.body.dataset.role = state.me.role;
  state.cameras = await apiJson('/api/cameras');
  const wanted = Number(params.get('layout'));
  state.layout = LAYOUTS.includes(wanted) ? wanted : LAYOUTS.find((n) => n >= state.cameras.length) || 16;
  for (const c of state.cameras) {
    const tile = makeTile(c);
    state.tiles.set(c.id, tile);
    grid.append(tile.figure);
  }
  if (state.cameras.length === 0) grid.textContent = 'No cameras are configured.';
  for (const b of document.querySelectorAll('button[data-layout]')) {
    b.addEventListener('click', () => {
      state.layout = Number(b.dataset.layout);
      state.focused = null;
      state.page = 0;
      if (state.recordings.open) state.recordings.close();  // its onclose lays the grid out
      else layout();
    });
  }
  $('page-prev').addEventListener('click', () => { state.page = Math.max(0, state.page - 1); layout(); });
  $('page-next').addEventListener('click', () => { state.page += 1; layout(); });
  addEventListener('keydown', (e) => { if (e.key === 'Escape' && state.focused) toggleFocus(state.focused); });
  $('logout').addEventListener('click', async () => {
    await api('/api/logout', { method: 'POST' }).catch(() => {});
    toLogin();
  });
  bindPtz($('ptz'), { camera: () => state.selected, onerror: (err) => note(`PTZ: ${err.message}`) });
  bindTalk($('talk'));
  state.recordings = new RecordingsView({ onclose: layout, canDownload: () => Boolean(state.me.downloads) });
  $('open-recordings').addEventListener('click', () => openRecordings(state.selected));
  const wantRecordings = params.get('recordings');
  select(state.cameras.length > 0 ? state.cameras[0].id : null);
  if (wantRecordings && state.tiles.has(wantRecordings)) {
    select(wantRecordings);
    state.recordings.show(wantRecordings, params.get('day'));
  }
  layout();
  startEvents($('events'), $('events-state'), {
    name: cameraName,
    onevent: (ev) => {
      const tile = state.tiles.get(ev.camera);
      if (ev.kind === 'state' && tile && tile.player && States.has(ev.text)) tile.player.serverState(ev.text);
    },
  });
  setInterval(refreshCameras, 5000);
}

const States = new Set(['idle', 'connecting', 'live', 'reconnecting', 'offline']);
window.rdzConsole = state;  // for the browser tests and a curious operator
main().catch((err) => { grid.textContent = `The console could not start: ${err.message}`; });
