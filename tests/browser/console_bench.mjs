// The console's media figures for scripts/bench.sh: node console_bench.mjs.
// Started by console_bench_test, which passes in the environment:
//   RDZ_CONSOLE_URL   the gateway's console (http://localhost:PORT)
//   RDZ_CHROMIUM      the system's Chromium
//   RDZ_OPERATOR      user:password
//   RDZ_CAMERAS       [{"id","width","height","fps"}]; every camera stamps its frames
//   RDZ_GATEWAY_PID   the gateway's process (its CPU is read from /proc)
//   RDZ_GATEWAY_CORES how many cores the gateway is pinned to
//   RDZ_BENCH_SECONDS how long each measurement runs (default 20)
// Prints one RDZ_BENCH line; exits 0 when every figure was taken (the targets
// are judged by the report, not by the exit status).
//
// Glass to glass: each camera frame carries an SEI with its number and the
// simulator's CLOCK_MONOTONIC time of sending. The page reads it from the
// encoded frame (WebRTC, encoded insertable streams) or from the fragment
// (MSE), and takes the presentation time from requestVideoFrameCallback. The
// page's performance.now() runs on the same monotonic clock as Node's
// process.hrtime; their offset is measured by round trips, the shortest one
// kept.
import { chromium } from 'playwright-core';
import fs from 'node:fs';

const env = process.env;
const BASE = env.RDZ_CONSOLE_URL;
const CAMERAS = JSON.parse(env.RDZ_CAMERAS || '[]');
const SECONDS = Number(env.RDZ_BENCH_SECONDS || 20);
const CASE_MS = 600000;

const log = (...a) => console.error(`[${new Date().toISOString()}]`, ...a);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A page of the console's own origin with no player of its own (the gateway's
// not-found page), so that its requests carry the session cookie and pass the
// same-origin check. It comes from the gateway itself: Chromium's local network
// checks refuse a page made up by the test a WebSocket to loopback.
const BLANK = '/__bench__';

async function launch() {
  const browser = await chromium.launch({
    executablePath: env.RDZ_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--force-webrtc-ip-handling-policy=default',
      '--autoplay-policy=no-user-gesture-required',
      '--no-sandbox',
    ],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => log(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') log(`page: ${m.text()}`); });
  return { browser, context, page };
}

async function signIn(page) {
  const who = env.RDZ_OPERATOR;
  const i = who.indexOf(':');
  await page.goto(`${BASE}${BLANK}`);
  await page.evaluate(() => { if (!document.body) document.documentElement.appendChild(document.createElement('body')); });
  const status = await page.evaluate(async ([user, password]) => (await fetch('/api/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ user, password }),
  })).status, [who.slice(0, i), who.slice(i + 1)]);
  if (status !== 200) throw new Error(`sign-in answered ${status}`);
}

// CLOCK_MONOTONIC ms minus the page's performance.now(), from the round trip
// with the shortest time.
async function clockOffset(page) {
  let best = null;
  for (let i = 0; i < 40; i++) {
    const a = process.hrtime.bigint();
    const p = await page.evaluate(() => performance.now());
    const b = process.hrtime.bigint();
    const rtt = Number(b - a) / 1e6;
    const mid = Number((a + b) / 2n) / 1e6;
    if (!best || rtt < best.rtt) best = { rtt, offset: mid - p };
  }
  return best;
}

// In the page: the stamp reader and the collectors. Stamps are [number, sentMs].
function pageHelpers() {
  const UUID = new TextEncoder().encode('RDZ-FRAME-STAMP1');
  window.rdzStamp = (bytes) => {
    outer: for (let i = 0; i + UUID.length + 24 <= bytes.length; i++) {
      for (let k = 0; k < UUID.length; k++) if (bytes[i + k] !== UUID[k]) continue outer;
      const at = i + UUID.length;
      let number = 0;
      let sent = 0n;
      for (let k = 0; k < 8; k++) {
        if ((bytes[at + k] & 0xf0) !== 0x40) return null;
        number = number * 16 + (bytes[at + k] & 0xf);
      }
      for (let k = 0; k < 16; k++) {
        if ((bytes[at + 8 + k] & 0xf0) !== 0x40) return null;
        sent = (sent << 4n) | BigInt(bytes[at + 8 + k] & 0xf);
      }
      return [number, Number(sent) / 1e6];
    }
    return null;
  };
}

// Glass to glass over WebRTC, one camera: per presented frame, the simulator's
// send time, when the encoded frame reached the page and when it was presented.
async function glassWebrtc(page, camera, seconds) {
  return page.evaluate(async ([id, seconds]) => {
    const pc = new RTCPeerConnection({ iceServers: [], encodedInsertableStreams: true });
    pc.addTransceiver('video', { direction: 'recvonly' });
    const byRtp = new Map();  // rtpTimestamp -> {number, sent, arrived}
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    document.body.appendChild(video);
    const out = [];
    let recording = false;
    let malformed = 0;
    pc.ontrack = (e) => {
      const { readable, writable } = e.receiver.createEncodedStreams();
      readable.pipeThrough(new TransformStream({
        transform(frame, ctl) {
          const stamp = window.rdzStamp(new Uint8Array(frame.data));
          if (stamp) {
            byRtp.set(frame.getMetadata().rtpTimestamp, { number: stamp[0], sent: stamp[1], arrived: performance.now() });
            if (byRtp.size > 600) byRtp.delete(byRtp.keys().next().value);
          } else {
            malformed += 1;
          }
          ctl.enqueue(frame);
        },
      })).pipeTo(writable);
      video.srcObject = new MediaStream([e.track]);
      video.play().catch(() => {});
    };
    const onFrame = (now, meta) => {
      const s = byRtp.get(meta.rtpTimestamp);
      if (recording && s) out.push([s.number, s.sent, s.arrived, meta.expectedDisplayTime, meta.presentationTime]);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      const t = setTimeout(resolve, 2000);
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') { clearTimeout(t); resolve(); } });
    });
    const reply = await fetch(`/api/cameras/${id}/whep`, {
      method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: pc.localDescription.sdp });
    if (reply.status !== 201) throw new Error(`WHEP answered ${reply.status}: ${await reply.text()}`);
    const where = reply.headers.get('Location');
    await pc.setRemoteDescription({ type: 'answer', sdp: await reply.text() });
    // The first second (connection, the first key frame, the jitter buffer's
    // start) is left out.
    const t0 = performance.now();
    while (performance.now() - t0 < 20000 && out.length === 0) {
      recording = true;
      await new Promise((r) => setTimeout(r, 100));
    }
    recording = false;
    await new Promise((r) => setTimeout(r, 1000));
    out.length = 0;
    recording = true;
    await new Promise((r) => setTimeout(r, seconds * 1000));
    recording = false;
    const stats = {};
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        stats.jitterBufferDelayMs = s.jitterBufferEmittedCount ? (1000 * s.jitterBufferDelay) / s.jitterBufferEmittedCount : null;
        stats.framesDropped = s.framesDropped;
        stats.decodeMs = s.framesDecoded ? (1000 * s.totalDecodeTime) / s.framesDecoded : null;
      }
    });
    if (where) await fetch(where, { method: 'DELETE' });
    pc.close();
    video.remove();
    return { frames: out, malformed, stats };
  }, [camera.id, seconds]);
}

// Glass to glass over MSE: the fragment's decode time (tfdt over the init
// segment's timescale) names the frame that requestVideoFrameCallback presents.
async function glassMse(page, camera, seconds) {
  return page.evaluate(async ([id, seconds]) => {
    const boxes = (v, from, to) => {
      const list = [];
      for (let at = from; at + 8 <= to;) {
        let size = v.getUint32(at);
        const type = String.fromCharCode(v.getUint8(at + 4), v.getUint8(at + 5), v.getUint8(at + 6), v.getUint8(at + 7));
        let head = 8;
        if (size === 1) { size = Number(v.getBigUint64(at + 8)); head = 16; }
        if (size === 0) size = to - at;
        if (size < head || at + size > to) break;
        list.push({ type, at, head, end: at + size });
        at += size;
      }
      return list;
    };
    const find = (v, from, to, path) => {
      let span = { at: from, head: 0, end: to };
      for (const t of path) {
        const next = boxes(v, span.at + span.head, span.end).find((b) => b.type === t);
        if (!next) return null;
        span = next;
      }
      return span;
    };
    let timescale = 0;
    const byTime = new Map();  // decode time in ms (rounded) -> {number, sent, arrived}
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    document.body.appendChild(video);
    const out = [];
    let recording = false;
    let bytes = 0;
    const source = new MediaSource();
    video.src = URL.createObjectURL(source);
    const queue = [];
    let buffer = null;
    const pump = () => {
      if (!buffer || buffer.updating || queue.length === 0) return;
      if (buffer.buffered.length > 0) {
        const end = buffer.buffered.end(buffer.buffered.length - 1);
        const start = buffer.buffered.start(0);
        if (end - video.currentTime > 1.0) video.currentTime = Math.max(start, end - 0.3);
        if (video.currentTime - start > 30) { buffer.remove(start, video.currentTime - 10); return; }
      }
      buffer.appendBuffer(queue.shift());
    };
    const ws = new WebSocket(`${location.origin.replace(/^http/, 'ws')}/api/cameras/${id}/mse`);
    ws.binaryType = 'arraybuffer';
    await new Promise((resolve, reject) => {
      ws.onclose = (e) => reject(new Error(`MSE socket closed ${e.code} ${e.reason}`));
      ws.onmessage = (e) => {
        if (typeof e.data === 'string') {
          const head = JSON.parse(e.data);
          if (!head.mime || buffer) return;
          const open = () => {
            buffer = source.addSourceBuffer(head.mime);
            buffer.addEventListener('updateend', pump);
            pump();
            resolve();
          };
          if (source.readyState === 'open') open(); else source.addEventListener('sourceopen', open, { once: true });
          return;
        }
        const arrived = performance.now();
        const data = new Uint8Array(e.data);
        const v = new DataView(e.data);
        bytes += data.length;
        const mdhd = find(v, 0, data.length, ['moov', 'trak', 'mdia', 'mdhd']);
        if (mdhd) {
          const ver = v.getUint8(mdhd.at + 8);
          timescale = v.getUint32(mdhd.at + 8 + (ver === 1 ? 20 : 12));
        }
        const tfdt = find(v, 0, data.length, ['moof', 'traf', 'tfdt']);
        const stamp = window.rdzStamp(data);
        if (tfdt && stamp && timescale) {
          const ver = v.getUint8(tfdt.at + 8);
          const t = ver === 1 ? Number(v.getBigUint64(tfdt.at + 12)) : v.getUint32(tfdt.at + 12);
          byTime.set(Math.round((1000 * t) / timescale), { number: stamp[0], sent: stamp[1], arrived });
          if (byTime.size > 600) byTime.delete(byTime.keys().next().value);
        }
        queue.push(e.data);
        pump();
      };
    });
    ws.onclose = null;
    const onFrame = (now, meta) => {
      const s = byTime.get(Math.round(meta.mediaTime * 1000));
      if (recording && s) out.push([s.number, s.sent, s.arrived, meta.expectedDisplayTime, meta.presentationTime]);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    video.play().catch(() => {});
    await new Promise((r) => setTimeout(r, 3000));
    out.length = 0;
    recording = true;
    await new Promise((r) => setTimeout(r, seconds * 1000));
    recording = false;
    ws.close(1000);
    video.remove();
    return { frames: out, bytes, timescale };
  }, [camera.id, seconds]);
}

function pct(values, p) {
  if (values.length === 0) return null;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

// Per frame: send to arrival in the page, arrival to presentation, and in all.
function latencies(frames, offset) {
  const total = [];
  const toPage = [];
  const inPage = [];
  for (const [, sent, arrived, shown] of frames) {
    total.push(shown + offset - sent);
    toPage.push(arrived + offset - sent);
    inPage.push(shown - arrived);
  }
  const r = (a, p) => { const v = pct(a, p); return v === null ? null : Math.round(v * 10) / 10; };
  return {
    frames: frames.length,
    p50: r(total, 50), p99: r(total, 99),
    toPageP50: r(toPage, 50), toPageP99: r(toPage, 99),
    inPageP50: r(inPage, 50), inPageP99: r(inPage, 99),
  };
}

// user+system ticks of a process (fields 14 and 15 of /proc/PID/stat).
function cpuTicks(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}
const TICKS = Number(env.RDZ_CLK_TCK || 100);

// Sixteen tiles of the console's own grid: presented frames per tile over the
// window (requestVideoFrameCallback's presentedFrames), and the gateway's CPU
// over the same window.
async function sixteen(page, cameras, seconds) {
  await page.goto(`${BASE}/?layout=16`);
  await page.waitForSelector('#grid figure.tile');
  const ids = cameras.map((c) => c.id);
  // Every tile plays (its video has presented frames) before the window opens.
  const end = Date.now() + 60000;
  for (;;) {
    const playing = await page.evaluate((ids) => ids.filter((id) => {
      const v = document.querySelector(`#grid figure.tile[data-camera="${id}"] video`);
      return v && v.getVideoPlaybackQuality().totalVideoFrames > 0;
    }).length, ids);
    if (playing === ids.length) break;
    if (Date.now() > end) throw new Error(`only ${playing} of ${ids.length} tiles play`);
    await sleep(250);
  }
  await page.evaluate((ids) => {
    window.rdzPresented = {};
    for (const id of ids) {
      const v = document.querySelector(`#grid figure.tile[data-camera="${id}"] video`);
      window.rdzPresented[id] = 0;
      // The element's own count: two frames in one display refresh call back once.
      const on = (now, meta) => { window.rdzPresented[id] = meta.presentedFrames; v.requestVideoFrameCallback(on); };
      v.requestVideoFrameCallback(on);
    }
  }, ids);
  await sleep(2000);
  const transports = await page.evaluate((ids) => ids.map((id) =>
    document.querySelector(`#grid figure.tile[data-camera="${id}"]`).dataset.transport), ids);
  const pid = Number(env.RDZ_GATEWAY_PID);
  const before = await page.evaluate(() => ({ ...window.rdzPresented, at: performance.now() }));
  const c0 = cpuTicks(pid);
  const w0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = await page.evaluate(() => ({ ...window.rdzPresented, at: performance.now() }));
  const c1 = cpuTicks(pid);
  const w1 = process.hrtime.bigint();
  const wall = Number(w1 - w0) / 1e9;
  const pageSeconds = (after.at - before.at) / 1000;
  const fps = ids.map((id) => (after[id] - before[id]) / pageSeconds);
  return { cores: (c1 - c0) / TICKS / wall, fps, transports, seconds: wall };
}

const guard = setTimeout(() => { console.error(`bench: over ${CASE_MS} ms`); process.exit(1); }, CASE_MS);
let session;
let rc = 0;
try {
  session = await launch();
  const { page } = session;
  await signIn(page);
  await page.evaluate(pageHelpers);
  const [first] = CAMERAS;
  const clockA = await clockOffset(page);
  const rtc = await glassWebrtc(page, first, SECONDS);
  const rtcClock = await clockOffset(page);
  const mse = await glassMse(page, first, SECONDS);
  const mseClock = await clockOffset(page);
  log(`clock offset ${clockA.offset.toFixed(3)} ms (rtt ${clockA.rtt.toFixed(3)}), then ${rtcClock.offset.toFixed(3)}, ${mseClock.offset.toFixed(3)}`);
  const offset = (clockA.offset + rtcClock.offset) / 2;
  const rtcL = latencies(rtc.frames, offset);
  const mseL = latencies(mse.frames, (rtcClock.offset + mseClock.offset) / 2);
  log('webrtc', JSON.stringify({ ...rtcL, malformed: rtc.malformed, ...rtc.stats }));
  log('mse', JSON.stringify({ ...mseL, bytes: mse.bytes, timescale: mse.timescale }));
  if (rtcL.frames === 0) throw new Error('no WebRTC frame was presented with its stamp');
  if (mseL.frames === 0) throw new Error('no MSE frame was presented with its stamp');

  const grid = await sixteen(page, CAMERAS, SECONDS);
  const rate = CAMERAS[0].fps;
  log('sixteen', JSON.stringify(grid));
  const minFps = Math.min(...grid.fps);
  const meanFps = grid.fps.reduce((a, b) => a + b, 0) / grid.fps.length;
  const ms = (name, value, limit) => ({ case: name, value, unit: 'ms', baseline: null, ratio: null,
    target: limit ? `<= ${limit} ms` : null, ok: limit ? value !== null && value <= limit : null });
  const cores = Number(env.RDZ_GATEWAY_CORES || 2);
  console.log(`RDZ_BENCH ${JSON.stringify({ bench: 'console_media', rows: [
    ms(`console: glass to glass, WebRTC, p50 (${rtcL.frames} frames)`, rtcL.p50, 100),
    ms(`console: glass to glass, WebRTC, p99 (${rtcL.frames} frames)`, rtcL.p99, 200),
    ms('console: glass to glass, WebRTC, of it send to the page, p50', rtcL.toPageP50, null),
    ms('console: glass to glass, WebRTC, of it in the page (jitter buffer, decode, display), p50', rtcL.inPageP50, null),
    ms(`console: glass to glass, MSE, p50 (${mseL.frames} frames)`, mseL.p50, null),
    ms(`console: glass to glass, MSE, p99 (${mseL.frames} frames)`, mseL.p99, null),
    ms('console: glass to glass, MSE, of it send to the page, p50', mseL.toPageP50, null),
    ms('console: glass to glass, MSE, of it in the page (buffer, decode, display), p50', mseL.inPageP50, null),
    { case: `console: ${CAMERAS.length} tiles: gateway CPU, pinned to ${cores} cores`, value: Math.round(grid.cores * 1000) / 1000,
      unit: 'cores', baseline: null, ratio: null, target: '<= 0.5 cores', ok: grid.cores <= 0.5 },
    { case: `console: ${CAMERAS.length} tiles: presented fps, lowest tile (camera ${rate} fps)`, value: Math.round(minFps * 10) / 10,
      unit: 'fps', baseline: null, ratio: null, target: `>= ${(rate * 0.95).toFixed(1)} fps`, ok: minFps >= rate * 0.95 },
    { case: `console: ${CAMERAS.length} tiles: presented fps, mean of tiles`, value: Math.round(meanFps * 10) / 10,
      unit: 'fps', baseline: null, ratio: null, target: null, ok: null },
  ] })}`);
  log(`tiles over ${[...new Set(grid.transports)].join(',')}; fps ${grid.fps.map((f) => f.toFixed(1)).join(' ')}`);
} catch (err) {
  rc = 1;
  console.error(`bench: FAILED: ${err.stack || err}`);
} finally {
  if (session) await session.browser.close().catch(() => {});
  clearTimeout(guard);
}
process.exit(rc);
