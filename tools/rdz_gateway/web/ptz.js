// The PTZ pad: pressing a button sends its move, releasing it sends "stop". The
// button captures the pointer, so a release (or a cancel) anywhere still stops.
import { api, cameraPath } from './request.js';

export function bindPtz(pad, { camera, onerror = () => {}, speed = 4 }) {
  let moving = null;  // the camera being moved

  const send = (id, move) =>
    api(cameraPath(id, 'ptz'), { method: 'POST', json: move === 'stop' ? { move } : { move, speed } })
      .catch((err) => onerror(err));

  const release = (button, pointerId) => {
    if (!moving) return;
    const id = moving;
    moving = null;
    button.classList.remove('pressed');
    if (pointerId !== undefined && button.hasPointerCapture(pointerId)) button.releasePointerCapture(pointerId);
    send(id, 'stop');
  };

  for (const button of pad.querySelectorAll('button[data-move]')) {
    button.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || moving || button.disabled) return;
      const id = camera();
      if (!id) return;
      e.preventDefault();
      button.setPointerCapture(e.pointerId);
      button.classList.add('pressed');
      moving = id;
      send(id, button.dataset.move);
    });
    button.addEventListener('pointerup', (e) => release(button, e.pointerId));
    button.addEventListener('pointercancel', (e) => release(button, e.pointerId));
    button.addEventListener('lostpointercapture', () => release(button));
    // The keyboard: held Enter or Space moves, letting go stops.
    button.addEventListener('keydown', (e) => {
      if ((e.key !== 'Enter' && e.key !== ' ') || e.repeat || moving || button.disabled) return;
      const id = camera();
      if (!id) return;
      e.preventDefault();
      moving = id;
      button.classList.add('pressed');
      send(id, button.dataset.move);
    });
    button.addEventListener('keyup', (e) => { if (e.key === 'Enter' || e.key === ' ') release(button); });
    button.addEventListener('blur', () => release(button));
  }
  // Leaving the page while pressed must not leave the camera turning.
  addEventListener('pagehide', () => {
    if (moving) fetch(cameraPath(moving, 'ptz'), { method: 'POST', keepalive: true, credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: '{"move":"stop"}' });
  });
}
