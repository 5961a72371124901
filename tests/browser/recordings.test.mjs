// One case of the recordings view's browser tests: node recordings.test.mjs CASE.
// Started by recordings_browser_test, which passes in the environment:
//   RDZ_CONSOLE_URL      the gateway's console (http://localhost:PORT)
//   RDZ_CHROMIUM         the system's Chromium
//   RDZ_ARTIFACTS        where screenshots are kept
//   RDZ_DOWNLOADS        where downloaded files go
//   RDZ_VIEWER           user:password
//   RDZ_CAMERA, RDZ_DAY  the camera with the SD card, and the day of its recordings
//   RDZ_FLAKY            a camera whose card breaks off mid-download and mid-playback
//   RDZ_KEY_INTERVAL_MS  the recordings' key-frame interval
//   RDZ_CARD             [{"start","duration_ms","video_frames"}] the card's own files
//   RDZ_SEARCH           [{"id","start","duration_ms","size","kind"}] as rdz_host search lists them
// Exit 0 when every check of the case held, 77 when the gateway has no
// recordings routes to test against; otherwise the first failure is printed.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const env = process.env;
const BASE = env.RDZ_CONSOLE_URL;
const CAMERA = env.RDZ_CAMERA;
const FLAKY = env.RDZ_FLAKY;
const DAY = env.RDZ_DAY;
const KEY_S = Number(env.RDZ_KEY_INTERVAL_MS || 1000) / 1000;
const CARD = JSON.parse(env.RDZ_CARD || '[]');
const SEARCH = JSON.parse(env.RDZ_SEARCH || '[]');
const ARTIFACTS = env.RDZ_ARTIFACTS || '.';
const DOWNLOADS = env.RDZ_DOWNLOADS || path.join(ARTIFACTS, 'downloads');
const CASE_MS = 120000;
const WAIT_MS = 45000;

const log = (...a) => console.log(`[${new Date().toISOString()}]`, ...a);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const account = (v) => { const i = v.indexOf(':'); return { user: v.slice(0, i), password: v.slice(i + 1) }; };
// "2024-01-01T10:00:00" and "2024-01-01 10:00:00" name the same time.
const sameTime = (t) => String(t).replace(' ', 'T').slice(0, 19);

// Thrown inside until()'s function: no point in waiting longer.
class Fatal extends Error {}

async function until(what, fn, ms = WAIT_MS, every = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try { last = await fn(); } catch (e) { if (e instanceof Fatal) throw e; last = e; }
    if (last && !(last instanceof Error)) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await sleep(every);
  }
}

class Skip extends Error {}

async function launch() {
  const browser = await chromium.launch({
    executablePath: env.RDZ_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--autoplay-policy=no-user-gesture-required', '--no-sandbox'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  const page = await context.newPage();
  page.on('console', (m) => {
    if ((m.type() === 'error' || m.type() === 'warning') && !m.text().startsWith('Failed to load resource')) log(`page ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => log(`page error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) log(`HTTP ${r.status()} ${r.request().method()} ${r.url()}`); });
  return { browser, context, page };
}

// Signs in and opens the camera's recordings view on the day; skips (exit 77)
// when the gateway answers the search route with 404 or 501.
async function openView(page, camera = CAMERA) {
  const { user, password } = account(env.RDZ_VIEWER);
  const query = `?recordings=${encodeURIComponent(camera)}&day=${DAY}`;
  await page.goto(`${BASE}/login.html?next=${encodeURIComponent(`/${query}`)}`);
  await page.fill('#user', user);
  await page.fill('#password', password);
  await page.click('#signin');
  await page.waitForURL((u) => u.pathname === '/', { timeout: 20000 });
  const status = await page.evaluate(async ([id, day]) => (await fetch(`/api/cameras/${encodeURIComponent(id)}/recordings?day=${day}`)).status, [camera, DAY]);
  if (status === 404 || status === 501) throw new Skip(`the gateway has no recordings search (HTTP ${status})`);
  assert.equal(status, 200, `search: HTTP ${status}`);
  await page.waitForSelector('#recordings:not([hidden])', { timeout: 20000 });
  const state = await until('the day\'s search', async () => {
    const s = await page.$eval('#recordings', (e) => e.dataset.state);
    return s === 'ready' || s === 'error' ? s : null;
  });
  assert.equal(state, 'ready', `search failed: ${await page.textContent('#rec-note')}`);
  assert.ok(await page.isHidden('#grid'), 'the camera grid still shows beside the recordings');
}

// Skips (exit 77) when the gateway has no playback socket for recordings: a
// plain GET of the route is then 404 or 501 (a socket route refuses it otherwise).
async function hasPlayback(page, id, camera = CAMERA) {
  const status = await page.evaluate(async ([cam, rid]) => (await fetch(`/api/cameras/${encodeURIComponent(cam)}/recordings/${encodeURIComponent(rid)}/play?pos=0`)).status, [camera, id]);
  return status === 404 || status === 501 ? `the gateway has no playback socket for recordings (HTTP ${status})` : '';
}
async function needPlayback(page, id) {
  const missing = await hasPlayback(page, id);
  if (missing) throw new Skip(missing);
}

// Clicks Download MP4 and waits for the bar's end: {state, label, file}.
async function downloadOnce(page) {
  await until('the download button', async () => !(await page.isDisabled('#rec-download')));
  let file = null;
  const seen = (d) => { file = d; };
  page.on('download', seen);
  await page.click('#rec-download');
  const bar = await until('the progress bar to finish', async () => {
    const b = await page.$eval('#rec-progress', (e) => ({ state: e.dataset.state, value: e.value, max: e.max, hidden: e.hidden }));
    return b.state === 'done' || b.state === 'error' ? b : null;
  });
  if (bar.state === 'done') await until('the browser\'s download', async () => file, 10000);
  await sleep(500);  // a file offered after the bar's end would be caught here
  page.off('download', seen);
  return { ...bar, label: await page.textContent('#rec-progress-label'), file };
}

function segments(page) {
  return page.$$eval('#rec-timeline .rec-seg', (all) => all.map((s) => ({
    id: s.dataset.id, start: s.dataset.start, duration: Number(s.dataset.duration), disabled: s.disabled,
    left: s.getBoundingClientRect().left, width: s.getBoundingClientRect().width,
  })));
}

function playerInfo(page) {
  return page.$eval('#rec-player', (f) => {
    const v = f.querySelector('video');
    return {
      state: f.dataset.state, frames: Number(f.dataset.frames || 0), position: Number(f.dataset.position || 0),
      seekTarget: f.dataset.seekTarget === '' ? null : Number(f.dataset.seekTarget),
      seekFirst: f.dataset.seekFirst === '' ? null : Number(f.dataset.seekFirst),
      seekFrom: f.dataset.seekFrom === '' ? null : Number(f.dataset.seekFrom),
      decoded: v.getVideoPlaybackQuality().totalVideoFrames, width: v.videoWidth, height: v.videoHeight,
      time: document.getElementById('rec-time').textContent, rate: v.playbackRate,
    };
  });
}

// The longest playable recording of the day, as the timeline shows it.
async function longest(page) {
  const all = (await segments(page)).filter((s) => !s.disabled);
  assert.ok(all.length > 0, 'no playable recording on the timeline');
  return all.reduce((a, b) => (b.duration > a.duration ? b : a));
}

// Clicks a point of a recording's segment, `frac` of the way along it.
async function clickSegment(page, seg, frac) {
  const el = await page.$(`#rec-timeline .rec-seg[data-id="${seg.id}"]`);
  const box = await el.boundingBox();
  await page.mouse.click(box.x + Math.max(0.5, box.width * frac), box.y + box.height / 2);
}

async function playing(page, more = 10) {
  const clicked = Date.now();
  const first = await until('the first picture of the playback', async () => {
    const p = await playerInfo(page);
    if (p.state === 'error') throw new Fatal(`playback error: ${await page.textContent('#rec-state')}`);
    return p.state === 'playing' && p.frames > 0 && p.width > 0 ? p : null;
  }, WAIT_MS, 20);
  log(`first picture ${Date.now() - clicked} ms after the click (figure, not a check)`);
  return until(`${more} more pictures`, async () => {
    const p = await playerInfo(page);
    return p.frames >= first.frames + more && p.decoded > first.decoded ? p : null;
  });
}

const cases = {
  // Exactly the recordings of rdz_host's search, in its order, at their times;
  // the card's files among them; listed-only entries shown but not playable.
  async timeline({ page }) {
    await openView(page);
    const shown = await segments(page);
    assert.ok(SEARCH.length > 0 && CARD.length > 0, 'the test has no search or card to compare with');
    assert.deepEqual(shown.map((s) => [sameTime(s.start), s.duration]),
      SEARCH.map((r) => [sameTime(r.start), r.duration_ms / 1000]), 'the timeline differs from rdz_host search');
    assert.deepEqual(shown.map((s) => s.disabled), SEARCH.map((r) => r.kind !== 0 || r.duration_ms === 0), 'playable differs');
    const playable = shown.filter((s) => !s.disabled).map((s) => [sameTime(s.start), s.duration]);
    assert.deepEqual(playable, CARD.map((c) => [sameTime(c.start), c.duration_ms / 1000]), 'the playable ones differ from the card');
    // In time order along the axis, each inside the timeline.
    const line = await page.$eval('#rec-timeline', (e) => { const b = e.getBoundingClientRect(); return { left: b.left, right: b.right }; });
    for (let i = 0; i < shown.length; ++i) {
      assert.ok(shown[i].left >= line.left - 0.5 && shown[i].left + shown[i].width <= line.right + 0.5, `segment ${i} outside the timeline`);
      if (i > 0) assert.ok(shown[i].left >= shown[i - 1].left, `segment ${i} before segment ${i - 1}`);
    }
    const rows = await page.$$eval('#rec-list .rec-row', (all) => all.length);
    assert.equal(rows, SEARCH.length, 'the list beside the player has another count');
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'recordings-day.png') });
    // Another day without recordings: an empty timeline, said so.
    await page.click('#rec-next');
    await until('the next day\'s empty search', async () => (await page.$eval('#recordings', (e) => e.dataset.state)) === 'ready' && (await segments(page)).length === 0);
    assert.match(await page.textContent('#rec-note'), /No recordings/);
    log(`timeline: ${shown.length} recordings (${playable.length} playable) as rdz_host lists them`);
  },

  // A click plays from that point; pause holds the picture, resume goes on.
  async play({ page }) {
    await openView(page);
    const seg = await longest(page);
    await needPlayback(page, seg.id);
    await clickSegment(page, seg, 0.05);
    const p = await playing(page);
    assert.equal(await page.$eval('#rec-player', (e) => e.closest('main').dataset.recording), seg.id);
    assert.ok(p.position >= 0 && p.position <= seg.duration, `position ${p.position} outside the recording`);
    const start = Date.parse(`${sameTime(seg.start)}Z`) / 1000;
    const shownAt = Date.parse(`${p.time.replace(' ', 'T')}Z`) / 1000;
    assert.ok(Math.abs(shownAt - (start + p.position)) < 0.6, `the time shown ${p.time} is not the start plus ${p.position} s`);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'recordings.png') });

    await page.click('#rec-play');
    await until('paused', async () => (await playerInfo(page)).state === 'paused');
    await sleep(300);
    const held = await playerInfo(page);
    await sleep(1500);
    const still = await playerInfo(page);
    assert.ok(still.frames <= held.frames + 1 && Math.abs(still.position - held.position) < 0.05,
      `pictures went on while paused: ${held.frames} -> ${still.frames}, ${held.position} -> ${still.position}`);
    await page.click('#rec-play');
    const again = await until('pictures after resume', async () => {
      const q = await playerInfo(page);
      return q.state !== 'error' && q.frames >= still.frames + 5 && q.position > still.position ? q : null;
    });
    // Twice the speed: the camera takes it (a refused speed goes back to 1× and
    // leaves the list), and the pictures go on.
    assert.ok(await page.isVisible('#rec-speed'), 'no speed choice');
    await page.selectOption('#rec-speed', '2');
    const fast = await until('pictures at 2×', async () => {
      const q = await playerInfo(page);
      const speed = await page.$eval('#rec-speed', (e) => e.value);
      if (speed !== '2') throw new Fatal(`the speed went back to ${speed}×: ${await page.textContent('#rec-state')}`);
      return q.frames >= again.frames + 5 && q.rate === 2 ? q : null;
    });
    log(`play: ${seg.id} frames ${p.frames} -> paused at ${held.position.toFixed(2)} s -> ${again.frames} at ${again.position.toFixed(2)} s -> 2× ${fast.frames} at ${fast.position.toFixed(2)} s`);
  },

  // Dragging the position bar to 60 % of the recording: the first picture after
  // it, and the media the camera sent for it, lie within a key-frame interval.
  async seek({ page }) {
    await openView(page);
    const seg = await longest(page);
    await needPlayback(page, seg.id);
    await clickSegment(page, seg, 0);
    await playing(page, 3);
    const bar = await (await page.$('#rec-seek')).boundingBox();
    const y = bar.y + bar.height / 2;
    await page.mouse.move(bar.x + bar.width * 0.1, y);
    await page.mouse.down();
    for (const f of [0.2, 0.35, 0.5, 0.6]) await page.mouse.move(bar.x + bar.width * f, y, { steps: 3 });
    await page.mouse.up();
    const released = Date.now();
    const target = seg.duration * 0.6;
    const asked = await until('the seek to be asked', async () => {
      const q = await playerInfo(page);
      return q.seekTarget !== null ? q.seekTarget : null;
    });
    assert.ok(Math.abs(asked - target) <= 0.05 * seg.duration, `dragging to 60 % asked for ${asked} s, not about ${target} s`);
    const after = await until('a picture after the seek', async () => {
      const q = await playerInfo(page);
      if (q.state === 'error') throw new Fatal(`playback error: ${await page.textContent('#rec-state')}`);
      return q.seekFirst !== null ? q : null;
    }, WAIT_MS, 20);
    log(`first picture ${Date.now() - released} ms after the seek (figure, not a check)`);
    assert.ok(Math.abs(after.seekFirst - asked) <= KEY_S, `the first picture after the seek is at ${after.seekFirst} s, asked ${asked} s`);
    assert.ok(after.seekFrom !== null && Math.abs(after.seekFrom - asked) <= KEY_S, `the seek's media begins at ${after.seekFrom} s, asked ${asked} s`);
    const later = await until('pictures go on after the seek', async () => {
      const q = await playerInfo(page);
      return q.frames >= after.frames + 3 ? q : null;
    });
    log(`seek: asked ${asked.toFixed(2)} s of ${seg.duration} s, media from ${after.seekFrom.toFixed(2)} s, first picture ${after.seekFirst.toFixed(2)} s, then ${later.position.toFixed(2)} s`);
  },

  // The download button: the progress bar fills, the browser saves an MP4, and
  // ffprobe reads it with the recording's video frames.
  async download({ page }) {
    await openView(page);
    const seg = await longest(page);
    await clickSegment(page, seg, 0);
    const bar = await downloadOnce(page);
    assert.equal(bar.state, 'done', `download: ${bar.label}`);
    assert.ok(!bar.hidden && bar.value === bar.max, 'the progress bar is not full');
    const { file } = bar;
    fs.mkdirSync(DOWNLOADS, { recursive: true });
    const name = file.suggestedFilename();
    assert.match(name, /\.mp4$/, `the file is named ${name}`);
    assert.ok(!/[/\\]/.test(name), `the file name ${name} has a folder in it`);
    const saved = path.join(DOWNLOADS, name);
    await file.saveAs(saved);
    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
      'stream=codec_name,width,height,nb_read_frames:format=format_name', '-of', 'json', saved], { encoding: 'utf8' }));
    const stream = probe.streams[0];
    const card = CARD.find((c) => sameTime(c.start) === sameTime(seg.start));
    assert.ok(card, `the card has no recording at ${seg.start}`);
    assert.match(probe.format.format_name, /mp4/);
    assert.equal(stream.codec_name, 'h264');
    assert.equal(Number(stream.nb_read_frames), card.video_frames, 'the MP4 holds another frame count than the recording');
    log(`download: ${name}, ${fs.statSync(saved).size} bytes, ${stream.width}x${stream.height}, ${stream.nb_read_frames} frames`);
  },

  // The flaky camera breaks off: the download fails with words and no file, the
  // playback (where the gateway has it) ends with the reason; then the other
  // camera, reached through the page, still plays and downloads.
  async breakoff({ page }) {
    assert.ok(FLAKY, 'no flaky camera given');
    await openView(page, FLAKY);
    const seg = await longest(page);
    const missing = await hasPlayback(page, seg.id, FLAKY);
    await clickSegment(page, seg, 0);
    const broken = await downloadOnce(page);
    assert.equal(broken.state, 'error', `a broken download ended as ${broken.state}: ${broken.label}`);
    assert.match(broken.label, /^Download failed: .+/);
    assert.equal(broken.file, null, 'a file was offered for a download that broke off');
    if (missing) {
      log(`breakoff: playback not checked: ${missing}`);
    } else {
      const ended = await until('the playback to end', async () => {
        const p = await playerInfo(page);
        return p.state === 'error' || p.state === 'ended' ? p : null;
      });
      const why = await page.textContent('#rec-state');
      assert.equal(ended.state, 'error', `a playback that broke off ended as ${ended.state}`);
      assert.ok(why.trim().length > 0, 'the playback ended without a reason');
      log(`breakoff: playback ended after ${ended.frames} pictures: ${why}`);
    }
    // The other camera through the page itself: back to the grid, select it, its recordings.
    await page.click('#rec-close');
    await page.click(`#grid figure.tile[data-camera="${CAMERA}"]`);
    await page.click('#open-recordings');
    await until('the other camera\'s day', async () => (await page.textContent('#rec-camera')) === CAMERA &&
      (await page.$eval('#recordings', (e) => e.dataset.state)) === 'ready' && (await segments(page)).length > 0);
    const other = await longest(page);
    await clickSegment(page, other, 0);
    if (!missing) await playing(page, 5);
    const good = await downloadOnce(page);
    assert.equal(good.state, 'done', `the other camera's download: ${good.label}`);
    assert.ok(good.file, 'the other camera\'s download gave no file');
    log(`breakoff: ${FLAKY}: "${broken.label}"; ${CAMERA}: ${good.label}`);
  },
};

const name = process.argv[2];
if (!cases[name]) {
  console.error(`usage: node recordings.test.mjs ${Object.keys(cases).join('|')}`);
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
        await session.page.screenshot({ path: path.join(ARTIFACTS, `failed-recordings-${name}.png`) });
      } catch { /* the browser is gone */ }
    }
  }
} finally {
  if (session) await session.browser.close().catch(() => {});
  clearTimeout(guard);
}
process.exit(failed ? 1 : skipped ? 77 : 0);
