// The recordings view of one camera: a day picked, its recordings on a timeline
// and in a list, a click on the timeline plays from that point; pause, resume,
// seek by dragging the position bar, the camera's speeds, the picture's time,
// and the MP4 download with its progress.
import { searchDay, downloadUrl, startDownload, downloadProgress, clockText, dayOf } from './recordings-api.js';
import { RecordingPlayer } from './playback.js';

const $ = (id) => document.getElementById(id);
const MIN_SEGMENT_PX = 6;  // a short recording stays clickable on a long axis

const fmtDuration = (s) => (s >= 60 ? `${Math.floor(s / 60)} min ${Math.round(s % 60)} s` : `${s.toFixed(1)} s`);
const fmtSize = (n) => (n <= 0 ? '–' : n >= 1 << 20 ? `${(n / (1 << 20)).toFixed(1)} MiB` : `${Math.max(1, Math.round(n / 1024))} KiB`);

// The axis of a day's timeline: from the hour before its first recording to the
// hour after its last one's end (the whole day when it has none).
function axisOf(day, list) {
  const d0 = Date.UTC(+day.slice(0, 4), +day.slice(5, 7) - 1, +day.slice(8, 10)) / 1000;
  if (list.length === 0) return { from: d0, to: d0 + 86400 };
  const first = Math.min(...list.map((r) => r.start));
  const last = Math.max(...list.map((r) => r.start + r.duration));
  const from = Math.max(d0, Math.floor(first / 3600) * 3600);
  const to = Math.min(d0 + 86400, Math.max(from + 3600, Math.ceil(last / 3600) * 3600));
  return { from, to };
}

export class RecordingsView {
  constructor({ onclose = () => {}, canDownload = () => true } = {}) {
    this.onclose = onclose;
    this.canDownload = canDownload;
    this.camera = null;
    this.day = '';
    this.list = [];
    this.current = null;
    this.dragging = false;
    this.search = null;
    this.root = $('recordings');
    this.player = new RecordingPlayer($('rec-video'), { onchange: () => this.drawPlayer() });
    $('rec-close').addEventListener('click', () => this.close());
    $('rec-day').addEventListener('change', () => this.load($('rec-day').value));
    $('rec-prev').addEventListener('click', () => this.shiftDay(-1));
    $('rec-next').addEventListener('click', () => this.shiftDay(1));
    $('rec-play').addEventListener('click', () => this.toggle());
    $('rec-speed').addEventListener('change', () => this.player.setSpeed(Number($('rec-speed').value)));
    $('rec-download').addEventListener('click', () => this.download());
    const seek = $('rec-seek');
    seek.addEventListener('input', () => { this.dragging = true; this.drawTime(Number(seek.value)); });
    seek.addEventListener('change', () => {
      this.dragging = false;
      if (this.current) this.player.seek(Number(seek.value));
    });
    $('rec-timeline').addEventListener('click', (e) => this.clickTimeline(e));
    addEventListener('resize', () => { if (this.camera) this.drawTimeline(); });
  }

  get open() { return this.camera !== null; }

  show(camera, day) {
    this.camera = camera;
    this.root.hidden = false;
    $('rec-camera').textContent = camera;
    this.load(day || this.day || dayOf(Date.now() / 1000));
  }

  close() {
    this.player.close();
    this.abortSearch();
    this.camera = null;
    this.current = null;
    this.root.hidden = true;
    this.onclose();
  }

  shiftDay(by) {
    const t = Date.UTC(+this.day.slice(0, 4), +this.day.slice(5, 7) - 1, +this.day.slice(8, 10)) / 1000 + by * 86400;
    this.load(dayOf(t));
  }

  abortSearch() {
    if (this.search) this.search.abort();
    this.search = null;
  }

  async load(day) {
    if (!/^\d{4}-\d{2}-\d{2}$/.test(day || '')) return;
    this.day = day;
    $('rec-day').value = day;
    this.abortSearch();
    const search = new AbortController();
    this.search = search;
    this.list = [];
    this.root.dataset.state = 'searching';
    $('rec-note').textContent = 'Searching…';
    this.drawTimeline();
    try {
      const list = await searchDay(this.camera, day, search.signal);
      if (search !== this.search) return;
      this.list = list;
      this.root.dataset.state = 'ready';
      $('rec-note').textContent = list.length === 0 ? 'No recordings on this day.' : `${list.length} recording${list.length === 1 ? '' : 's'}`;
    } catch (err) {
      if (search !== this.search) return;
      this.root.dataset.state = 'error';
      $('rec-note').textContent = `Search failed: ${err.message}`;
    }
    this.drawTimeline();
    this.drawList();
  }

  drawTimeline() {
    const line = $('rec-timeline');
    const axis = axisOf(this.day || '1970-01-01', this.list);
    this.axis = axis;
    line.replaceChildren();
    const width = line.clientWidth || 1;
    const span = axis.to - axis.from;
    const hours = span / 3600;
    const step = hours <= 2 ? 900 : hours <= 6 ? 3600 : 3 * 3600;
    for (let t = Math.ceil(axis.from / step) * step; t <= axis.to; t += step) {
      const tick = document.createElement('span');
      tick.className = 'rec-tick';
      tick.style.left = `${((t - axis.from) / span) * 100}%`;
      // The labels at the two ends stay inside the line.
      if (t === axis.from) tick.classList.add('first');
      if (t === axis.to) tick.classList.add('last');
      tick.textContent = clockText(t).slice(11, 16);
      line.append(tick);
    }
    for (const r of this.list) {
      const seg = document.createElement('button');
      seg.type = 'button';
      seg.className = `rec-seg${r.playable ? '' : ' listed'}`;
      seg.dataset.id = r.id;
      seg.dataset.start = clockText(r.start);
      seg.dataset.duration = String(r.duration);
      const left = ((r.start - axis.from) / span) * width;
      const w = Math.max(MIN_SEGMENT_PX, (r.duration / span) * width);
      seg.style.left = `${left}px`;
      seg.style.width = `${w}px`;
      seg.title = `${clockText(r.start)} · ${fmtDuration(r.duration)}${r.playable ? '' : ' (listed only)'}`;
      seg.disabled = !r.playable;
      seg.classList.toggle('current', this.current === r);
      line.append(seg);
    }
    if (this.current) {
      const head = document.createElement('span');
      head.className = 'rec-head';
      head.id = 'rec-head';
      line.append(head);
      this.drawHead();
    }
  }

  drawList() {
    const ol = $('rec-list');
    ol.replaceChildren();
    for (const r of this.list) {
      const li = document.createElement('li');
      li.className = 'rec-row';
      li.dataset.id = r.id;
      li.classList.toggle('current', this.current === r);
      const time = document.createElement('time');
      time.textContent = clockText(r.start).slice(11);
      const info = document.createElement('span');
      info.className = 'muted';
      info.textContent = `${fmtDuration(r.duration)} · ${fmtSize(r.size)}${r.playable ? '' : ' · listed only'}`;
      const play = document.createElement('button');
      play.type = 'button';
      play.textContent = '▶';
      play.title = 'Play from the start';
      play.disabled = !r.playable;
      play.addEventListener('click', () => this.play(r, 0));
      li.append(time, info, play);
      ol.append(li);
    }
  }

  // A click on a recording plays from the point clicked; between recordings,
  // the next one plays from its start.
  clickTimeline(e) {
    if (!this.axis || this.list.length === 0) return;
    const seg = e.target.closest('.rec-seg');
    if (seg) {
      const r = this.list.find((x) => x.id === seg.dataset.id);
      if (!r || !r.playable) return;
      const box = seg.getBoundingClientRect();
      const at = Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)) * r.duration;
      this.play(r, at);
      return;
    }
    const box = $('rec-timeline').getBoundingClientRect();
    const t = this.axis.from + ((e.clientX - box.left) / box.width) * (this.axis.to - this.axis.from);
    const next = this.list.find((r) => r.playable && r.start + r.duration > t);
    if (next) this.play(next, Math.max(0, t - next.start));
  }

  play(recording, at) {
    this.current = recording;
    this.root.dataset.recording = recording.id;
    const seek = $('rec-seek');
    seek.max = String(recording.duration);
    seek.value = String(at);
    $('rec-title').textContent = `${clockText(recording.start)} · ${fmtDuration(recording.duration)}`;
    $('rec-download').disabled = !this.canDownload();
    $('rec-progress').hidden = true;
    this.player.open(this.camera, recording, at);
    this.drawTimeline();
    this.drawList();
    this.drawPlayer();
  }

  toggle() {
    if (this.player.state === 'playing') this.player.pause();
    else if (this.player.state === 'paused') this.player.resume();
    else if (this.current && (this.player.state === 'ended' || this.player.state === 'error')) this.player.open(this.camera, this.current, 0);
  }

  drawTime(position) {
    $('rec-time').textContent = this.current ? clockText(this.current.start + position, true) : '–';
    $('rec-offset').textContent = this.current ? `${position.toFixed(1)} / ${this.current.duration.toFixed(1)} s` : '';
  }

  drawHead() {
    const head = $('rec-head');
    if (!head || !this.current || !this.axis) return;
    const span = this.axis.to - this.axis.from;
    const seg = $('rec-timeline').querySelector(`.rec-seg[data-id="${CSS.escape(this.current.id)}"]`);
    if (!seg) return;
    const frac = this.current.duration > 0 ? this.player.position / this.current.duration : 0;
    head.style.left = `${seg.offsetLeft + Math.min(1, Math.max(0, frac)) * seg.offsetWidth}px`;
    head.hidden = span <= 0;
  }

  drawPlayer() {
    const p = this.player;
    const box = $('rec-player');
    box.dataset.state = p.state;
    box.dataset.frames = String(p.frames);
    box.dataset.position = String(p.position);
    box.dataset.seekTarget = p.seekTarget === null ? '' : String(p.seekTarget);
    box.dataset.seekFirst = p.seekFirst === null ? '' : String(p.seekFirst);
    box.dataset.seekFrom = p.seekFrom === null || p.seekFrom === undefined ? '' : String(p.seekFrom);
    const play = $('rec-play');
    play.disabled = !this.current || p.state === 'opening' || p.state === 'idle';
    play.textContent = p.state === 'playing' ? '❚❚' : '▶';
    play.title = p.state === 'playing' ? 'Pause' : 'Play';
    play.setAttribute('aria-label', play.title);
    const seek = $('rec-seek');
    seek.disabled = !this.current;
    if (!this.dragging && this.current) seek.value = String(p.position);
    if (!this.dragging) this.drawTime(p.position);
    const speed = $('rec-speed');
    const choices = [...new Set([1, ...p.speeds])].sort((a, b) => a - b);
    const offered = choices.length > 1;
    speed.hidden = !offered;
    if (offered && speed.dataset.choices !== choices.join(',')) {
      speed.dataset.choices = choices.join(',');
      speed.replaceChildren(...choices.map((s) => new Option(`${s}×`, String(s))));
    }
    if (offered) speed.value = String(p.speed);
    $('rec-state').textContent = p.state === 'error' ? p.error
      : p.state === 'idle' ? (this.current ? '' : 'Click a recording on the timeline to play it from that point.')
        : `${p.state}${p.notice ? ` (${p.notice})` : ''}`;
    this.drawHead();
  }

  // The MP4 of the current recording. The gateway fetches it from the camera
  // and converts it first (the first half of the bar), then sends it with its
  // length (the second half).
  async download() {
    const r = this.current;
    if (!r || this.downloading) return;
    this.downloading = true;
    const bar = $('rec-progress');
    const label = $('rec-progress-label');
    const button = $('rec-download');
    const camera = this.camera;
    button.disabled = true;
    bar.hidden = false;
    bar.max = 1;
    bar.removeAttribute('value');
    bar.dataset.state = 'preparing';
    label.textContent = 'Asking the camera…';
    const half = (p) => {
      if (p.total > 0) {
        bar.value = 0.5 * Math.min(1, p.bytes / p.total);
        label.textContent = `${p.state === 'converting' ? 'Converting' : 'From the camera'}: ${Math.round((100 * Math.min(p.bytes, p.total)) / p.total)} %`;
      } else if (p.state === 'converting') {
        label.textContent = 'Converting…';
      }
    };
    try {
      let p = await startDownload(camera, r.id);
      while (p.state !== 'ready') {
        if (p.state === 'failed') throw new Error(p.error || 'the camera did not send the recording');
        half(p);
        await new Promise((res) => setTimeout(res, 300));
        p = await downloadProgress(camera, r.id);
      }
      const reply = await fetch(downloadUrl(camera, r.id), { credentials: 'same-origin' });
      if (!reply.ok) {
        let text = '';
        try { text = (await reply.json()).error || ''; } catch { /* not JSON */ }
        throw new Error(text || `HTTP ${reply.status}`);
      }
      const total = Number(reply.headers.get('Content-Length') || 0);
      const name = fileNameOf(reply.headers.get('Content-Disposition')) || `${camera}_${r.id}.mp4`;
      const reader = reply.body.getReader();
      const parts = [];
      let got = 0;
      bar.dataset.state = 'receiving';
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parts.push(value);
        got += value.byteLength;
        if (total > 0) {
          bar.value = 0.5 + 0.5 * Math.min(1, got / total);
          label.textContent = `${fmtSize(got)} of ${fmtSize(total)}`;
        } else {
          label.textContent = fmtSize(got);
        }
      }
      if (total > 0 && got !== total) throw new Error(`the download stopped at ${got} of ${total} bytes`);
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob(parts, { type: 'video/mp4' }));
      a.download = name;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
      bar.value = 1;
      bar.dataset.state = 'done';
      label.textContent = `Saved ${name} (${fmtSize(got)})`;
    } catch (err) {
      bar.dataset.state = 'error';
      bar.value = 0;
      label.textContent = `Download failed: ${err.message}`;
    } finally {
      this.downloading = false;
      button.disabled = !this.canDownload();
    }
  }
}

// The file name of a Content-Disposition header (filename*= or filename=).
function fileNameOf(header) {
  if (!header) return '';
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  let name = '';
  if (star) { try { name = decodeURIComponent(star[1].trim()); } catch { /* the plain one below */ } }
  const plain = /filename\s*=\s*"?([^";]+)"?/i.exec(header);
  if (!name && plain) name = plain[1].trim();
  return name.replace(/[/\\]/g, '_');
}
