// One camera's live picture in a <video>: WebRTC through the WHEP exchange first,
// fragmented MP4 over a WebSocket into Media Source Extensions when WebRTC is
// missing, disabled or shows no frame in time. A player that loses its picture
// says "reconnecting" and starts again by itself, with a growing pause.
import { api, cameraPath, wsUrl, HttpError } from './request.js';

const ICE_GATHER_MS = 1500;      // the longest wait for candidates before the offer goes
const ICE_AFTER_FIRST_MS = 100;  // ... and the wait after the first one
const STALL_MS = 3000;           // no new frame for this long: reconnecting
const RESTART_MS = 8000;         // ... and for this long: a new media session
const BACKOFF_MS = [500, 1000, 2000, 4000, 5000];
const MSE_LIVE_LAG_S = 1.5;      // further behind the buffered end than this: jump ahead
const MSE_KEEP_S = 20;           // buffered media kept behind the playing position

export const States = ['connecting', 'live', 'reconnecting', 'offline'];

// Frames presented by a <video>: the frame callback where there is one, else the
// element's decoded-frame counter.
class FrameCounter {
  constructor(video) {
    this.video = video;
    this.count = 0;
    this.width = 0;
    this.height = 0;
    this.stopped = false;
    if (typeof video.requestVideoFrameCallback === 'function') {
      const tick = (_now, meta) => {
        if (this.stopped) return;
        this.count += 1;
        this.width = meta.width;
        this.height = meta.height;
        if (this.onframe) this.onframe();
        video.requestVideoFrameCallback(tick);
      };
      video.requestVideoFrameCallback(tick);
    }
  }
  frames() {
    const quality = this.video.getVideoPlaybackQuality ? this.video.getVideoPlaybackQuality() : null;
    return Math.max(this.count, quality ? quality.totalVideoFrames : 0);
  }
  stop() { this.stopped = true; }
}

class WhepSession {
  constructor(id, video) {
    this.id = id;
    this.video = video;
    this.pc = null;
    this.location = null;
    this.ended = false;
    this.onend = null;
  }

  async start() {
    const pc = new RTCPeerConnection({ iceServers: [] });
    this.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    // Video and audio may come in streams of their own (or in none): one stream
    // of ours carries both to the element.
    const stream = new MediaStream();
    pc.ontrack = (e) => {
      stream.addTrack(e.track);
      if (this.video.srcObject !== stream) this.video.srcObject = stream;
      this.video.play().catch(() => {});
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') this.end('connection ' + pc.connectionState);
    };
    const pending = [];
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) pending.push(e.candidate);
      if (this.location) this.trickle(pending.splice(0));
    };
    await pc.setLocalDescription(await pc.createOffer());
    // The offer goes when gathering completes, or shortly after the first
    // candidate; later candidates follow by PATCH.
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      const timer = setTimeout(resolve, ICE_GATHER_MS);
      const done = () => { clearTimeout(timer); resolve(); };
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') done(); });
      pc.addEventListener('icecandidate', (e) => { if (e.candidate) setTimeout(done, ICE_AFTER_FIRST_MS); });
    });
    pending.length = 0;  // the offer carries these
    const reply = await api(cameraPath(this.id, 'whep'), { method: 'POST', type: 'application/sdp', body: pc.localDescription.sdp });
    const where = reply.headers.get('Location');
    this.location = where ? new URL(where, location.href).pathname : null;
    const answer = await reply.text();
    if (this.ended) { this.stop(); return; }
    await pc.setRemoteDescription({ type: 'answer', sdp: answer });
    this.trickle(pending.splice(0));
  }

  trickle(candidates) {
    if (!this.location || candidates.length === 0 || this.ended) return;
    const desc = this.pc.localDescription ? this.pc.localDescription.sdp : '';
    const ufrag = (desc.match(/a=ice-ufrag:(.*)/) || [])[1];
    const pwd = (desc.match(/a=ice-pwd:(.*)/) || [])[1];
    let frag = '';
    if (ufrag) frag += `a=ice-ufrag:${ufrag.trim()}\r\n`;
    if (pwd) frag += `a=ice-pwd:${pwd.trim()}\r\n`;
    for (const c of candidates) frag += `m=${c.sdpMLineIndex === 1 ? 'audio' : 'video'} 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:${c.sdpMid}\r\na=${c.candidate}\r\n`;
    api(this.location, { method: 'PATCH', type: 'application/trickle-ice-sdpfrag', body: frag }).catch(() => {});
  }

  async bytes() {
    if (!this.pc) return 0;
    let total = 0;
    const stats = await this.pc.getStats();
    stats.forEach((s) => { if (s.type === 'inbound-rtp') total += s.bytesReceived || 0; });
    return total;
  }

  end(why) {
    if (this.ended) return;
    this.ended = true;
    if (this.onend) this.onend(why);
  }

  stop() {
    this.ended = true;
    if (this.location) {
      // keepalive: the DELETE still leaves when the page is closing.
      fetch(this.location, { method: 'DELETE', credentials: 'same-origin', keepalive: true }).catch(() => {});
      this.location = null;
    }
    if (this.pc) { this.pc.close(); this.pc = null; }
  }
}

class MseSession {
  constructor(id, video) {
    this.id = id;
    this.video = video;
    this.ws = null;
    this.source = null;
    this.buffer = null;
    this.queue = [];
    this.received = 0;
    this.ended = false;
    this.onend = null;
    this.url = null;
  }

  start() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(wsUrl(cameraPath(this.id, 'mse')));
      this.ws = ws;
      ws.binaryType = 'arraybuffer';
      let opened = false;
      ws.onmessage = (e) => {
        if (typeof e.data === 'string') {
          let head;
          try { head = JSON.parse(e.data); } catch { head = {}; }
          if (head.mime && !this.source) {
            if (!window.MediaSource || !MediaSource.isTypeSupported(head.mime)) {
              this.end(`this browser cannot play ${head.mime}`);
              return;
            }
            this.open(head.mime);
            opened = true;
            resolve();
          }
          return;
        }
        this.received += e.data.byteLength;
        this.queue.push(e.data);
        this.pump();
      };
      ws.onclose = (e) => {
        if (!opened) reject(new Error(e.reason || `WebSocket closed (${e.code})`));
        this.end(e.reason || `stream closed (${e.code})`);
      };
      ws.onerror = () => {};
    });
  }

  open(mime) {
    this.source = new MediaSource();
    this.url = URL.createObjectURL(this.source);
    this.video.srcObject = null;
    this.video.src = this.url;
    this.source.addEventListener('sourceopen', () => {
      if (this.ended) return;
      try {
        this.buffer = this.source.addSourceBuffer(mime);
      } catch (err) {
        this.end(err.message);
        return;
      }
      this.buffer.addEventListener('updateend', () => this.pump());
      this.buffer.addEventListener('error', () => this.end('media error'));
      this.pump();
    }, { once: true });
    this.video.play().catch(() => {});
  }

  pump() {
    const b = this.buffer;
    if (!b || b.updating || this.ended) return;
    const v = this.video;
    if (b.buffered.length > 0) {
      const end = b.buffered.end(b.buffered.length - 1);
      const start = b.buffered.start(0);
      if (end - v.currentTime > MSE_LIVE_LAG_S) v.currentTime = Math.max(start, end - 0.3);
      if (v.currentTime - start > MSE_KEEP_S * 1.5) {
        b.remove(start, v.currentTime - MSE_KEEP_S);
        return;
      }
    }
    const next = this.queue.shift();
    if (!next) return;
    try {
      b.appendBuffer(next);
    } catch (err) {
      this.end(err.message);
    }
    if (v.paused) v.play().catch(() => {});
  }

  async bytes() { return this.received; }

  end(why) {
    if (this.ended) return;
    this.ended = true;
    if (this.onend) this.onend(why);
  }

  stop() {
    this.ended = true;
    if (this.ws) { this.ws.onclose = null; this.ws.close(1000); this.ws = null; }
    this.buffer = null;
    if (this.url) {
      URL.revokeObjectURL(this.url);
      this.url = null;
      this.video.removeAttribute('src');
      this.video.load();
    }
  }
}

// Options: webrtc (false: MSE only), webrtcTimeoutMs (no frame by then: MSE).
export class Player {
  constructor(id, video, { webrtc = true, webrtcTimeoutMs = 8000, onchange = () => {} } = {}) {
    this.id = id;
    this.video = video;
    this.useWebrtc = webrtc && typeof RTCPeerConnection === 'function';
    this.webrtcTimeoutMs = webrtcTimeoutMs;
    this.onchange = onchange;
    this.state = 'connecting';
    this.transport = '';
    this.fps = 0;
    this.kbps = 0;
    this.error = '';
    this.session = null;
    this.counter = new FrameCounter(video);
    // The first picture of a session shows "live" at once, not at the next round.
    this.counter.onframe = () => { if (this.state !== 'live' && this.session && !this.checking) this.watch(); };
    this.everLive = false;
    this.attempt = 0;
    this.stopped = false;
    this.cameraState = '';
    this.lastFrames = 0;
    this.lastFrameAt = performance.now();
    this.sample = { at: performance.now(), frames: 0, bytes: 0 };
    this.timer = setInterval(() => this.watch(), 1000);
    this.restartTimer = null;
    this.connect();
  }

  set(state) {
    if (this.state === state) return;
    this.state = state;
    this.onchange(this);
  }

  async connect() {
    if (this.stopped) return;
    this.restartTimer = null;
    const webrtc = this.useWebrtc;
    const session = webrtc ? new WhepSession(this.id, this.video) : new MseSession(this.id, this.video);
    this.session = session;
    this.transport = webrtc ? 'webrtc' : 'mse';
    this.startFrames = this.counter.frames();
    this.startedAt = performance.now();
    this.lastFrameAt = performance.now();
    session.onend = (why) => this.lost(session, why);
    try {
      await session.start();
    } catch (err) {
      this.error = err.message;
      console.warn(`${this.id}: ${this.transport} did not start: ${err.message}`);
      if (err instanceof HttpError && err.status === 403) { this.stopped = true; this.set('offline'); return; }
      // A gateway without WebRTC: MSE from now on.
      if (webrtc && err instanceof HttpError && err.status === 501) this.useWebrtc = false;
      this.lost(session, err.message);
    }
    this.onchange(this);
  }

  // The session ended or never started: try again after a pause.
  lost(session, why) {
    if (session !== this.session || this.stopped) return;
    this.error = why || '';
    session.onend = null;
    session.stop();
    this.session = null;
    this.set(this.everLive && this.cameraState !== 'offline' ? 'reconnecting' : (this.cameraState === 'offline' ? 'offline' : this.state));
    const pause = BACKOFF_MS[Math.min(this.attempt, BACKOFF_MS.length - 1)];
    this.attempt += 1;
    clearTimeout(this.restartTimer);
    this.restartTimer = setTimeout(() => this.connect(), pause);
  }

  // Once a second: frame rate, bit rate, stalls, and the WebRTC time-out.
  async watch() {
    if (this.stopped || this.checking) return;
    this.checking = true;
    const bytes = this.session ? await this.session.bytes().catch(() => 0) : 0;
    this.checking = false;
    const now = performance.now();
    const frames = this.counter.frames();
    const dt = (now - this.sample.at) / 1000;
    if (dt > 0) {
      this.fps = Math.max(0, (frames - this.sample.frames) / dt);
      this.kbps = bytes >= this.sample.bytes ? ((bytes - this.sample.bytes) * 8) / 1000 / dt : 0;
    }
    this.sample = { at: now, frames, bytes };
    if (frames > this.lastFrames) {
      this.lastFrames = frames;
      this.lastFrameAt = now;
      if (this.session && frames > this.startFrames) {
        this.everLive = true;
        this.attempt = 0;
        this.set('live');
      }
    }
    const quiet = now - this.lastFrameAt;
    const s = this.session;
    if (s && this.transport === 'webrtc' && !this.everLiveOn(s) && now - this.startedAt > this.webrtcTimeoutMs) {
      // WebRTC never showed a frame: this network gets MSE from now on.
      this.useWebrtc = false;
      this.lost(s, 'no WebRTC picture in time');
    } else if (s && this.state === 'live' && quiet > STALL_MS) {
      this.set('reconnecting');
    } else if (s && this.state === 'reconnecting' && quiet > RESTART_MS) {
      this.lost(s, 'no picture');
    }
    this.onchange(this);
  }

  everLiveOn(session) {
    return session === this.session && this.counter.frames() > this.startFrames;
  }

  // What the server says of the camera (GET /api/cameras, state events).
  serverState(state) {
    this.cameraState = state;
    if (state === 'offline' && this.state !== 'live') this.set('offline');
    if (state === 'reconnecting' && this.state === 'live') this.set('reconnecting');
    if (state === 'live' && (this.state === 'offline' || this.state === 'reconnecting') && !this.session && this.restartTimer) {
      clearTimeout(this.restartTimer);
      this.connect();
    }
  }

  stop() {
    this.stopped = true;
    clearInterval(this.timer);
    clearTimeout(this.restartTimer);
    this.counter.stop();
    if (this.session) { this.session.onend = null; this.session.stop(); this.session = null; }
    this.video.srcObject = null;
  }
}
