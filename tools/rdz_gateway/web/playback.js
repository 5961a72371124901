// One recording played back in a <video>: fragmented MP4 over the playback
// socket into Media Source Extensions, with pause, resume, seek and speed sent as
// control messages on the same socket. The fragments' time stamps are the
// recording's own position, so the element's media time is the place in the
// recording, and the picture's clock time is the recording's start plus it.
import { playbackUrl, control } from './recordings-api.js';

const KEEP_BEHIND_S = 30;   // buffered media kept behind the playing position
const AFTER_TARGET_S = 1.5;
const DEFAULT_SPEEDS = [0.5, 1, 2, 4];
const STALE_S = 0.05;  // a presented time this far before the new range is the old place's
const MARKER_WAIT = 100;  // fragments dropped at most while a seek's marker is awaited  // a seek's pictures may begin at the next key frame

export class RecordingPlayer {
  // onchange(player) after every change of state, position or frame count.
  constructor(video, { onchange = () => {} } = {}) {
    this.video = video;
    this.onchange = onchange;
    this.recording = null;
    this.camera = '';
    this.state = 'idle';  // idle | opening | playing | paused | ended | error
    this.error = '';
    this.speeds = [];      // what the camera offers, from the socket's first message
    this.speed = 1;
    this.frames = 0;       // pictures presented since the recording was opened
    this.position = 0;     // media time of the picture shown (s into the recording)
    this.seekTarget = null;
    this.seekFirst = null; // media time of the first picture after the last seek
    this.ws = null;
    this.source = null;
    this.buffer = null;
    this.queue = [];
    this.url = null;
    this.generation = 0;
    this.frameLoop();
  }

  frameLoop() {
    const v = this.video;
    if (typeof v.requestVideoFrameCallback !== 'function') {
      v.addEventListener('timeupdate', () => this.presented(v.currentTime));
      return;
    }
    const tick = (_now, meta) => {
      this.presented(meta.mediaTime);
      v.requestVideoFrameCallback(tick);
    };
    v.requestVideoFrameCallback(tick);
  }

  presented(mediaTime) {
    if (!this.recording || !this.placed) return;
    // On a busy machine a picture from before a seek can still be composited after
    // the element has moved to the new place: it is not the new place's.
    if (this.seekTarget !== null && this.seekFrom !== null && mediaTime < this.seekFrom - STALE_S) return;
    this.frames += 1;
    this.position = mediaTime;
    if (this.seekTarget !== null && this.seekFirst === null && this.placed) this.seekFirst = mediaTime;
    this.onchange(this);
  }

  // Plays `recording` of `camera` from `position` seconds into it.
  open(camera, recording, position = 0) {
    this.close();
    const generation = ++this.generation;
    this.camera = camera;
    this.recording = recording;
    this.frames = 0;
    this.position = position;
    this.seekTarget = null;
    this.seekFirst = null;
    this.seekFrom = null;
    this.placed = false;
    this.speed = 1;
    this.speeds = [];
    this.speedAsked = undefined;
    this.awaitMark = 0;
    this.error = '';
    this.notice = '';
    this.set('opening');
    const ws = new WebSocket(playbackUrl(camera, recording.id, position));
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    this.startAt = position;
    ws.onmessage = (e) => {
      if (generation !== this.generation) return;
      if (typeof e.data === 'string') { this.message(e.data); return; }
      // After a seek the gateway marks where the new place's fragments begin;
      // what comes before the mark is from the old place.
      if (this.awaitMark > 0) {
        this.awaitMark -= 1;
        return;
      }
      this.queue.push(e.data);
      this.pump();
    };
    ws.onclose = (e) => {
      if (generation !== this.generation) return;
      this.ws = null;
      if (e.code === 1000 || e.code === 1001) {
        this.ended = true;
        this.endOfData();
      } else {
        this.fail(e.reason || `playback closed (${e.code})`);
      }
    };
    ws.onerror = () => {};
  }

  message(text) {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (m.mime && !this.source) {
      if (!window.MediaSource || !MediaSource.isTypeSupported(m.mime)) { this.fail(`this browser cannot play ${m.mime}`); return; }
      // The speeds the camera offers when the gateway names them; otherwise the
      // usual ones, and each one refused is taken off the list.
      const speeds = m.speeds || m.scales;
      this.speeds = Array.isArray(speeds) ? speeds.map(Number).filter((s) => s > 0) : [...DEFAULT_SPEEDS];
      this.attach(m.mime);
    }
    if (m.seek && m.position !== undefined && this.seekTarget !== null) {
      this.awaitMark = 0;
      this.marked = true;
    }
    if (m.ok === 'speed') this.speedAsked = undefined;
    // A message the gateway did not take: the socket stays open. A speed it
    // refused goes back to the one before.
    if (m.error) {
      this.notice = String(m.error);
      if (this.speedAsked !== undefined) {
        this.speeds = this.speeds.filter((x) => x !== this.speedAsked);
        this.speed = this.speedBefore;
        this.video.playbackRate = this.speed;
        this.speedAsked = undefined;
      }
      this.onchange(this);
    }
    if (m.end) { this.ended = true; this.endOfData(); }
  }

  attach(mime) {
    this.source = new MediaSource();
    this.url = URL.createObjectURL(this.source);
    this.video.srcObject = null;
    this.video.src = this.url;
    this.source.addEventListener('sourceopen', () => {
      if (!this.source) return;
      try {
        this.buffer = this.source.addSourceBuffer(mime);
      } catch (err) {
        this.fail(err.message);
        return;
      }
      this.buffer.addEventListener('updateend', () => { this.place(); this.pump(); });
      this.buffer.addEventListener('error', () => this.fail('media error'));
      this.pump();
    }, { once: true });
    this.video.play().catch(() => {});
  }

  pump() {
    const b = this.buffer;
    if (!b || b.updating) return;
    const v = this.video;
    if (b.buffered.length > 0) {
      const start = b.buffered.start(0);
      if (v.currentTime - start > KEEP_BEHIND_S * 1.5) {
        b.remove(start, v.currentTime - KEEP_BEHIND_S);
        return;
      }
    }
    const next = this.queue.shift();
    if (!next) {
      if (this.ended) this.endOfData();
      return;
    }
    try {
      b.appendBuffer(next);
    } catch (err) {
      this.fail(err.message);
    }
  }

  // After an append: the first media of the session, or of a seek, sets where the
  // element plays from. Pictures still on their way from before a seek lie
  // elsewhere: only a range that holds the place asked for, or begins just after
  // it, is the new one.
  place() {
    const b = this.buffer;
    const v = this.video;
    if (this.placed || !b || b.buffered.length === 0) return;
    const want = this.seekTarget !== null ? this.seekTarget : this.startAt;
    let found = null;
    // Past the gateway's mark the buffer holds the new place alone: its key
    // frame shows at once (at most a key-frame interval before the place asked
    // for), rather than after the camera has sent the pictures up to it.
    if (this.seekTarget !== null && this.marked) found = { s: b.buffered.start(0), e: b.buffered.end(0) };
    for (let i = 0; i < b.buffered.length && !found; ++i) {
      const s = b.buffered.start(i);
      const e = b.buffered.end(i);
      if ((s <= want && e >= want) || (s > want && s - want <= AFTER_TARGET_S)) found = { s, e };
    }
    if (!found) {
      if (this.seekTarget === null && b.buffered.length > 0) found = { s: b.buffered.start(0), e: b.buffered.end(0) };
      else return;
    }
    v.currentTime = Math.max(found.s, Math.min(want, found.e));
    this.placed = true;
    this.seekFrom = found.s;
    if (this.state === 'opening') this.set('playing');
    if (this.state === 'playing' && v.paused) v.play().catch(() => {});
    this.onchange(this);
  }

  endOfData() {
    const s = this.source;
    if (!s || s.readyState !== 'open' || (this.buffer && this.buffer.updating) || this.queue.length > 0) return;
    try { s.endOfStream(); } catch { /* already ended */ }
    this.set('ended');
  }

  send(message) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(message));
    return true;
  }

  pause() {
    if (this.state !== 'playing') return;
    this.send(control.pause());
    this.video.pause();
    this.set('paused');
  }

  resume() {
    if (this.state !== 'paused') return;
    this.send(control.resume());
    this.video.play().catch(() => {});
    this.set('playing');
  }

  // Seconds into the recording. The buffer is emptied: the camera sends the
  // pictures from the key frame at or before the new place.
  seek(position) {
    if (!this.recording) return;
    const to = Math.max(0, Math.min(position, Math.max(0, this.recording.duration - 0.1)));
    if (!this.ws || this.state === 'ended') {
      this.open(this.camera, this.recording, to);
      this.seekTarget = to;
      return;
    }
    this.seekTarget = to;
    this.seekFirst = null;
    this.placed = false;
    this.queue.length = 0;
    this.awaitMark = MARKER_WAIT;
    this.marked = false;
    this.send(control.seek(to));
    const b = this.buffer;
    if (b) {
      try {
        if (b.updating) b.abort();
        if (b.buffered.length > 0) b.remove(0, Infinity);
      } catch { /* the next append goes on */ }
    }
    if (this.state === 'paused') this.send(control.resume());
    if (this.state !== 'playing') this.set('playing');
    this.video.play().catch(() => {});
  }

  setSpeed(speed) {
    if (!this.speeds.includes(speed) && speed !== 1) return;
    this.speedBefore = this.speed;
    this.speedAsked = speed;
    this.speed = speed;
    this.notice = '';
    this.send(control.speed(speed));
    this.video.playbackRate = speed;
    this.onchange(this);
  }

  fail(why) {
    this.error = why;
    this.set('error');
  }

  set(state) {
    if (this.state === state) return;
    this.state = state;
    this.onchange(this);
  }

  close() {
    this.generation += 1;
    if (this.ws) { this.ws.onclose = null; this.ws.close(1000); this.ws = null; }
    this.buffer = null;
    this.source = null;
    this.queue = [];
    this.ended = false;
    if (this.url) {
      URL.revokeObjectURL(this.url);
      this.url = null;
      this.video.removeAttribute('src');
      this.video.load();
    }
    this.set('idle');
  }
}
