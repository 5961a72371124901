// One case of the console's browser tests: node console.test.mjs CASE.
// Started by console_browser_test, which passes in the environment:
//   RDZ_CONSOLE_URL   the gateway's console (http://localhost:PORT)
//   RDZ_CONTROL_PORT  the test's control port (see control())
//   RDZ_CHROMIUM      the system's Chromium
//   RDZ_ARTIFACTS     where screenshots and figures are kept
//   RDZ_FAKE_MIC_WAV, RDZ_TONE_HZ  the fake microphone's file and its tone
//   RDZ_OPERATOR, RDZ_VIEWER       user:password
//   RDZ_CAMERAS       [{"id","name","width","height"}]
// Exit 0 when every check of the case held; otherwise the first failure is printed.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const env = process.env;
const BASE = env.RDZ_CONSOLE_URL;
const CAMERAS = JSON.parse(env.RDZ_CAMERAS || '[]');
const ARTIFACTS = env.RDZ_ARTIFACTS || '.';
const CASE_MS = 120000;
const WAIT_MS = 60000;  // for anything the page should reach

const log = (...a) => console.log(`[${new Date().toISOString()}]`, ...a);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const account = (v) => { const i = v.indexOf(':'); return { user: v.slice(0, i), password: v.slice(i + 1) }; };

// One request to the test's control port: a line out, a JSON line back.
function control(line) {
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(env.RDZ_CONTROL_PORT), '127.0.0.1');
    let data = '';
    s.setEncoding('utf8');
    s.on('connect', () => s.write(`${line}\n`));
    const done = () => {
      s.destroy();
      try { resolve(JSON.parse(data)); } catch (e) { reject(new Error(`control ${line}: ${data}`)); }
    };
    s.on('data', (d) => { data += d; if (data.includes('\n')) done(); });
    s.on('end', done);
    s.on('error', reject);
    s.setTimeout(30000, () => { s.destroy(); reject(new Error(`control ${line}: no answer`)); });
  });
}

// Polls fn until it returns something truthy; fails with `what` after ms.
async function until(what, fn, ms = WAIT_MS, every = 200) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try { last = await fn(); } catch (e) { last = e; }
    if (last && !(last instanceof Error)) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await sleep(every);
  }
}

async function launch() {
  const browser = await chromium.launch({
    executablePath: env.RDZ_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      ...(env.RDZ_FAKE_MIC_WAV ? [`--use-file-for-fake-audio-capture=${env.RDZ_FAKE_MIC_WAV}`] : []),
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      // A page without camera or microphone rights gets candidates of the default
      // route's interface only: none at all where loopback is the only one.
      '--force-webrtc-ip-handling-policy=default',
      '--autoplay-policy=no-user-gesture-required',
      '--no-sandbox',
    ],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(['microphone'], { origin: BASE });
  const page = await context.newPage();
  page.on('console', (m) => {
    // Failed loads are logged with their URL below.
    if ((m.type() === 'error' || m.type() === 'warning') && !m.text().startsWith('Failed to load resource')) log(`page ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => log(`page error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) log(`HTTP ${r.status()} ${r.request().method()} ${r.url()}`); });
  return { browser, context, page };
}

// Signs in through the form and lands on the console at `query`.
async function signIn(page, who, query = '', media = true) {
  const { user, password } = account(who);
  await page.goto(`${BASE}/login.html?next=${encodeURIComponent(`/${query}`)}`);
  await page.fill('#user', user);
  await page.fill('#password', password);
  await page.click('#signin');
  await page.waitForURL((u) => u.pathname === '/', { timeout: 20000 });
  await page.waitForSelector('#grid figure.tile', { timeout: 20000 });
  if (media) await needMedia(page);
}

// A gateway built without browser media answers 501 to every media call: the
// cases that need a picture are then skipped (exit 77), not failed.
class Skip extends Error {}
async function needMedia(page) {
  const status = await page.evaluate(async (id) => (await fetch(`/api/cameras/${id}/whep`, {
    method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: 'v=0\r\n' })).status, CAMERAS[0].id);
  if (status === 501) throw new Skip('the gateway was built without browser media (501)');
}

const tile = (id) => `#grid figure.tile[data-camera="${id}"]`;

// A tile's state, transport, frames and its video's size.
function tileInfo(page, id) {
  return page.$eval(tile(id), (f) => {
    const v = f.querySelector('video');
    const q = v.getVideoPlaybackQuality();
    return {
      state: f.dataset.state, transport: f.dataset.transport, frames: Number(f.dataset.frames || 0),
      decoded: q.totalVideoFrames, width: v.videoWidth, height: v.videoHeight, hidden: f.hidden,
      fps: f.querySelector('.fps').textContent, kbps: f.querySelector('.kbps').textContent,
    };
  });
}

// Waits until a camera plays at its own size over `transport`, and its frame count grows.
async function plays(page, camera, transport) {
  const first = await until(`${camera.id} live over ${transport} at ${camera.width}x${camera.height}`, async () => {
    const t = await tileInfo(page, camera.id);
    return t.state === 'live' && t.transport === transport && t.width === camera.width && t.height === camera.height && t.frames > 0 ? t : null;
  });
  const later = await until(`${camera.id}'s frames to grow`, async () => {
    const t = await tileInfo(page, camera.id);
    return t.frames >= first.frames + 5 && t.decoded > first.decoded ? t : null;
  });
  log(`${camera.id}: ${later.width}x${later.height} over ${later.transport}, frames ${first.frames} -> ${later.frames}`);
  return later;
}

// Two pictures of the video a second apart differ: the picture moves.
async function moving(page, id) {
  const video = await page.$(`${tile(id)} video`);
  const a = await video.screenshot();
  await sleep(1000);
  const b = await video.screenshot();
  assert.ok(!a.equals(b), `${id}: two screenshots a second apart are the same picture`);
}

// Records every state a tile takes, so that a short one is not missed.
async function watchStates(page) {
  await page.evaluate(() => {
    window.rdzStates = {};
    for (const f of document.querySelectorAll('#grid figure.tile')) {
      const id = f.dataset.camera;
      window.rdzStates[id] = [f.dataset.state];
      new MutationObserver(() => {
        const s = window.rdzStates[id];
        if (s[s.length - 1] !== f.dataset.state) s.push(f.dataset.state);
      }).observe(f, { attributes: true, attributeFilter: ['data-state'] });
    }
  });
}

const cases = {
  async login({ page, context }) {
    await page.goto(`${BASE}/`);
    await page.waitForURL(/\/login\.html/, { timeout: 20000 });
    const { user, password } = account(env.RDZ_OPERATOR);
    await page.fill('#user', user);
    await page.fill('#password', `${password}-wrong`);
    await page.click('#signin');
    await page.waitForSelector('#login-error:not([hidden])', { timeout: 20000 });
    assert.match(await page.textContent('#login-error'), /wrong/i);
    assert.equal(await page.evaluate(() => fetch('/api/me').then((r) => r.status)), 401);
    assert.ok(new URL(page.url()).pathname.endsWith('/login.html'));

    await page.fill('#password', password);
    await page.click('#signin');
    await page.waitForURL((u) => u.pathname === '/', { timeout: 20000 });
    await page.waitForSelector('#who:not(:empty)');
    assert.equal(await page.textContent('#who'), `${user} (operator)`);
    const cookies = await context.cookies(BASE);
    const session = cookies.find((c) => c.name === 'rdz_session');
    assert.ok(session && session.httpOnly && session.sameSite === 'Strict', `session cookie ${JSON.stringify(session)}`);
    assert.equal(await page.evaluate(() => document.cookie.includes('rdz_session')), false, 'the page can read the session cookie');

    // A cookie the gateway never issued (or one that expired) is no session.
    await context.clearCookies();
    await context.addCookies([{ ...session, value: 'A'.repeat(43) }]);
    await page.goto(`${BASE}/`);
    await page.waitForURL(/\/login\.html/, { timeout: 20000 });
  },

  async grid({ page }) {
    await signIn(page, env.RDZ_OPERATOR);
    assert.equal(await page.getAttribute('#grid', 'data-layout'), '4');
    for (const c of CAMERAS) await plays(page, c, 'webrtc');
    for (const c of CAMERAS) {
      const t = await tileInfo(page, c.id);
      assert.ok(Number(t.fps) > 0 && Number(t.kbps) > 0, `${c.id} shows ${t.fps} fps, ${t.kbps} kbit/s`);
      await moving(page, c.id);
    }
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'console-grid.png') });

    // A click opens one large and hides the others; a second click goes back.
    const [first, second] = CAMERAS;
    const small = await page.$eval(tile(first.id), (f) => f.getBoundingClientRect().width);
    await page.click(tile(first.id));
    await until('the large view', async () => (await tileInfo(page, second.id)).hidden);
    const large = await page.$eval(tile(first.id), (f) => f.getBoundingClientRect().width);
    assert.ok(large > small * 1.5, `large view ${large} px against ${small} px`);
    await plays(page, first, 'webrtc');
    await page.screenshot({ path: path.join(ARTIFACTS, 'console-large.png') });
    await page.click(tile(first.id));
    await until('the grid again', async () => !(await tileInfo(page, second.id)).hidden);
  },

  async mse({ page }) {
    await signIn(page, env.RDZ_OPERATOR, '?webrtc=0&layout=1');
    const [front] = CAMERAS;
    await plays(page, front, 'mse');
    await moving(page, front.id);
    await page.screenshot({ path: path.join(ARTIFACTS, 'console-mse.png') });
  },

  async ptz({ page }) {
    await signIn(page, env.RDZ_OPERATOR, '?layout=1', false);
    const [front] = CAMERAS;
    const bodies = async () => (await control(`ptz ${front.id}`)).bodies;
    // Press, then release outside the button: the pointer is captured, so it still stops.
    const pressAndRelease = async (move) => {
      const before = (await bodies()).length;
      const box = await (await page.$(`#ptz button[data-move="${move}"]`)).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      const pressed = await until(`the ${move} command`, async () => { const b = await bodies(); return b.length > before ? b : null; });
      assert.equal(pressed.length, before + 1, `one command on press, got ${pressed.slice(before)}`);
      await page.mouse.move(5, 5);
      await page.mouse.up();
      const released = await until(`the stop after ${move}`, async () => { const b = await bodies(); return b.length > before + 1 ? b : null; });
      assert.equal(released.length, before + 2);
      return released.slice(before);
    };
    const [left, stop1] = await pressAndRelease('left');
    const [right, stop2] = await pressAndRelease('right');
    log(`ptz bodies: left ${left}, right ${right}, stop ${stop1}`);
    assert.notEqual(left, right, 'left and right send the same command');
    assert.equal(stop1, stop2, 'the two stops differ');
    assert.notEqual(left, stop1, 'the stop is the move again');
    // Nothing follows the stop: no move repeats while the pad is untouched.
    const total = (await bodies()).length;
    await sleep(1000);
    const after = await bodies();
    assert.equal(after.length, total, `sent after the stop: ${after.slice(total)}`);
    assert.equal(after[after.length - 1], stop2);
  },

  async events({ page }) {
    await signIn(page, env.RDZ_OPERATOR, '?layout=1');
    const [front] = CAMERAS;
    await plays(page, front, 'webrtc');  // pushes travel while the camera streams
    await until('the event stream', async () => (await page.textContent('#events-state')) === 'live');
    const count = () => page.$$eval(`#events li[data-camera="${front.id}"][data-kind="alarm"]`, (l) => l.length);
    const before = await count();
    const push = await control(`alarm ${front.id}`);
    assert.ok(push.sessions >= 1, `the alarm went to no session: ${JSON.stringify(push)}`);
    await until('the alarm in the panel', async () => (await count()) > before, 15000, 20);
    const shown = await page.$eval(`#events li[data-camera="${front.id}"][data-kind="alarm"]`,
      (li) => ({ shown: Number(li.dataset.shown), time: Date.parse(li.dataset.time), text: li.textContent }));
    const latency = shown.shown - push.wall_ms;
    log(`alarm shown ${latency} ms after its push; event time ${shown.time - push.wall_ms} ms from the push: ${shown.text}`);
    assert.ok(Math.abs(shown.time - push.wall_ms) < 5000, `the event's time is not the push's: ${shown.time} against ${push.wall_ms}`);
    assert.ok(shown.text.includes(front.name), `the entry names the camera: ${shown.text}`);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS, 'events-latency.json'), JSON.stringify({ alarm_to_panel_ms: latency }));
  },

  async talk({ page }) {
    await signIn(page, env.RDZ_OPERATOR, '?layout=1', false);
    const [front] = CAMERAS;
    const before = await control(`talk ${front.id}`);
    const box = await (await page.$('#talk')).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();  // held: talking
    const during = await until('talk audio at the camera', async () => {
      const t = await control(`talk ${front.id}`);
      return t.starts > before.starts && t.open && t.bytes >= before.bytes + 16000 ? t : null;
    });
    assert.equal(await page.getAttribute('#talk', 'aria-pressed'), 'true');
    await page.mouse.up();
    const after = await until('the talk to stop', async () => {
      const t = await control(`talk ${front.id}`);
      return t.stops > before.stops && !t.open ? t : null;
    });
    log(`talk: ${during.bytes} A-law bytes, tone ${after.hz} Hz at level ${after.level.toFixed(0)}`);
    const want = Number(env.RDZ_TONE_HZ);
    assert.ok(Math.abs(after.hz - want) <= 20, `the camera heard ${after.hz} Hz, the microphone played ${want} Hz`);
    assert.ok(after.level > 300, `the talk audio is nearly silent (${after.level})`);
    assert.equal(after.starts, before.starts + 1, 'one talk start');
    assert.equal(await page.getAttribute('#talk', 'aria-pressed'), 'false');
  },

  async viewer({ page }) {
    await signIn(page, env.RDZ_VIEWER, '?layout=1');
    const [front] = CAMERAS;
    await plays(page, front, 'webrtc');
    assert.equal(await page.textContent('#who'), `${account(env.RDZ_VIEWER).user} (viewer)`);
    assert.ok(await page.$eval('#talk', (b) => b.disabled), 'the talk button is enabled for a viewer');
    assert.ok(await page.$eval('#ptz button[data-move="left"]', (b) => b.disabled), 'the PTZ pad is enabled for a viewer');
    const ptzBefore = (await control(`ptz ${front.id}`)).bodies.length;
    const talkBefore = await control(`talk ${front.id}`);
    const refused = await page.evaluate(async (id) => {
      const ptz = await fetch(`/api/cameras/${id}/ptz`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"move":"left","speed":4}',
      });
      const talk = await new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/api/cameras/${id}/talk`);
        ws.onopen = () => { ws.send(new Uint8Array(160)); resolve('open'); ws.close(); };
        ws.onclose = () => resolve('closed');
      });
      return { ptz: ptz.status, talk };
    }, front.id);
    assert.deepEqual(refused, { ptz: 403, talk: 'closed' });
    await sleep(500);
    assert.equal((await control(`ptz ${front.id}`)).bodies.length, ptzBefore, 'the camera moved for a viewer');
    assert.equal((await control(`talk ${front.id}`)).starts, talkBefore.starts, 'the camera opened talk for a viewer');
  },

  async reconnect({ page }) {
    const gate = CAMERAS.find((c) => c.id === 'gate');
    await signIn(page, env.RDZ_OPERATOR);
    await plays(page, gate, 'webrtc');
    await watchStates(page);
    await page.evaluate(() => { window.rdzSamePage = true; });
    assert.deepEqual(await control(`kill ${gate.id}`), { killed: true });
    await until('the gate tile to say reconnecting', async () =>
      (await page.evaluate((id) => window.rdzStates[id], gate.id)).includes('reconnecting'));
    await page.screenshot({ path: path.join(ARTIFACTS, 'console-reconnecting.png') });
    assert.deepEqual(await control(`restart ${gate.id}`), { started: true });
    const frames = (await tileInfo(page, gate.id)).frames;
    await until('the gate to play again', async () => {
      const t = await tileInfo(page, gate.id);
      return t.state === 'live' && t.frames > frames + 10 ? t : null;
    }, 90000);
    await plays(page, gate, (await tileInfo(page, gate.id)).transport);
    assert.equal(await page.evaluate(() => window.rdzSamePage), true, 'the page was reloaded');
    log(`gate states: ${(await page.evaluate((id) => window.rdzStates[id], gate.id)).join(' -> ')}`);
  },

  // Not a test: figures for scripts/bench.sh, printed as its RDZ_BENCH line.
  async bench({ page }) {
    const [front] = CAMERAS;
    // The element's own count: the tile's figures are redrawn once a second.
    const firstFrame = async () => until('the first frame', async () =>
      page.$eval(`${tile(front.id)} video`, (v) => v.getVideoPlaybackQuality().totalVideoFrames > 0), WAIT_MS, 10);
    let t = Date.now();
    await signIn(page, env.RDZ_OPERATOR, '?layout=1');
    await firstFrame();
    const cold = Date.now() - t;
    const warm = [];
    for (let i = 0; i < 3; i++) {
      t = Date.now();
      await page.reload();
      await page.waitForSelector(tile(front.id));
      await firstFrame();
      warm.push(Date.now() - t);
    }
    await until('the event stream', async () => (await page.textContent('#events-state')) === 'live');
    const alarms = [];
    for (let i = 0; i < 5; i++) {
      const count = await page.$$eval('#events li[data-kind="alarm"]', (l) => l.length);
      const push = await control(`alarm ${front.id}`);
      await until('the alarm', async () => (await page.$$eval('#events li[data-kind="alarm"]', (l) => l.length)) > count, 15000, 10);
      const shown = await page.$eval('#events li[data-kind="alarm"]', (li) => Number(li.dataset.shown));
      alarms.push(shown - push.wall_ms);
      await sleep(200);
    }
    const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
    const row = (name, value, limit) => ({ case: name, value, unit: 'ms', baseline: null, ratio: null,
      target: limit ? `<= ${limit} ms` : null, ok: limit ? value <= limit : null });
    console.log(`RDZ_BENCH ${JSON.stringify({ bench: 'console', rows: [
      row('console: page to first frame, cold, sign-in included', cold, 2000),
      row('console: page to first frame, camera session up (median of 3)', median(warm), 1000),
      row('console: alarm push to the events panel (median of 5)', median(alarms), 1000),
    ] })}`);
  },
};

const name = process.argv[2];
if (!cases[name]) {
  console.error(`usage: node console.test.mjs ${Object.keys(cases).join('|')}`);
  process.exit(2);
}
const guard = setTimeout(() => { console.error(`case ${name}: over ${CASE_MS} ms`); process.exit(1); }, CASE_MS);
let session;
let failed = false;
let skipped = false;
try {
  session = await launch();
  await cases[name](session);
  log(`case ${name}: ok`);
} catch (err) {
  if (err instanceof Skip) {
    skipped = true;
    console.log(`case ${name}: skipped: ${err.message}`);
  } else {
    failed = true;
    console.error(`case ${name}: FAILED: ${err.stack || err}`);
    if (session) {
      try {
        fs.mkdirSync(ARTIFACTS, { recursive: true });
        await session.page.screenshot({ path: path.join(ARTIFACTS, `failed-${name}.png`) });
      } catch { /* the browser is gone */ }
    }
  }
} finally {
  if (session) await session.browser.close().catch(() => {});
  clearTimeout(guard);
}
process.exit(failed ? 1 : skipped ? 77 : 0);
