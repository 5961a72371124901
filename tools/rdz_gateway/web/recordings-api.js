// The gateway's recordings routes, in one place: the search, the playback
// socket and its control messages, the MP4 download and its progress.
import { api, apiJson, cameraPath, wsUrl } from './request.js';

// "2024-01-01T10:00:00" (the camera's clock, no zone) to seconds since
// 1970-01-01 00:00:00 of that calendar time, and back.
export function clockSeconds(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})/.exec(String(text));
  if (!m) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) / 1000;
}
export function clockText(seconds, withMs = false) {
  const d = new Date(Math.round(seconds * 1000));
  const p = (n, w = 2) => String(n).padStart(w, '0');
  const base = `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}`;
  return withMs ? `${base}.${p(d.getUTCMilliseconds(), 3)}` : base;
}
export function dayOf(seconds) { return clockText(seconds).slice(0, 10); }

// One entry of a search reply, in the page's own terms: id, start (seconds of
// the camera's clock), duration (s), size (bytes), kind (0 a recording, 1 listed
// only), playable.
function recordingOf(r) {
  const start = clockSeconds(r.start);
  const durationMs = r.duration_ms !== undefined ? Number(r.duration_ms) : Number(r.duration || 0) * 1000;
  const kind = typeof r.kind === 'string' ? (r.kind === 'listed' ? 1 : 0) : Number(r.kind || 0);
  return {
    id: String(r.id),
    start,
    duration: durationMs / 1000,
    size: Number(r.size || 0),
    kind,
    name: r.name || '',
    playable: r.playable !== undefined ? Boolean(r.playable) : kind === 0 && durationMs > 0,
  };
}

// The recordings that meet one day ("YYYY-MM-DD"), oldest first.
export async function searchDay(camera, day, signal) {
  const reply = await apiJson(`${cameraPath(camera, 'recordings')}?day=${encodeURIComponent(day)}`, { signal });
  const list = Array.isArray(reply) ? reply : reply.recordings || reply.records || [];
  return list.map(recordingOf).filter((r) => Number.isFinite(r.start)).sort((a, b) => a.start - b.start);
}

export function recordingPath(camera, id, tail = '') {
  return cameraPath(camera, `recordings/${encodeURIComponent(id)}${tail ? `/${tail}` : ''}`);
}

// The playback socket of one recording from a position (seconds into it).
export function playbackUrl(camera, id, position) {
  return wsUrl(`${recordingPath(camera, id, 'play')}?pos=${position.toFixed(3)}`);
}

// The control messages of the playback socket.
export const control = {
  pause: () => ({ op: 'pause' }),
  resume: () => ({ op: 'resume' }),
  seek: (position) => ({ op: 'seek', pos: Number(position.toFixed(3)) }),
  speed: (speed) => ({ op: 'speed', scale: speed }),
};

export function downloadUrl(camera, id) { return recordingPath(camera, id, 'download.mp4'); }

// The gateway fetches a recording from the camera and converts it before its
// MP4 is served, one job per recording. startDownload starts (or joins) it;
// downloadProgress tells {state: downloading|converting|ready|failed, bytes,
// total, error}.
function progressOf(p) {
  return { state: String(p.state || ''), bytes: Number(p.bytes || 0), total: Number(p.total || 0), error: p.error || '' };
}
export async function startDownload(camera, id, signal) {
  return progressOf(await apiJson(recordingPath(camera, id, 'download'), { method: 'POST', signal }));
}
export async function downloadProgress(camera, id, signal) {
  return progressOf(await apiJson(recordingPath(camera, id, 'download'), { signal }));
}
