// G.711 A-law and the step from any sample rate down to 8 kHz mono. Shared by the
// audio worklet and the script-processor path, so it has no imports and no DOM.

// One linear sample in [-1, 1] to its A-law byte.
export function alawByte(x) {
  let v = Math.round(Math.max(-1, Math.min(1, x)) * 32767) >> 3;  // 13 bits
  let sign = 0x80;
  if (v < 0) {
    sign = 0x00;
    v = -v - 1;
  }
  let byte;
  if (v < 32) {
    byte = v >> 1;
  } else {
    let seg = 1;
    while (seg < 7 && v >= 64 << (seg - 1)) seg += 1;
    byte = (seg << 4) | ((v >> seg) & 0x0f);
  }
  return (byte | sign) ^ 0x55;
}

// Down to 8 kHz: every output sample is the mean of the input over its own period
// (a box filter against aliasing, enough for speech), read at fractional positions.
export class Downsampler {
  constructor(inputRate, outputRate = 8000) {
    this.step = inputRate / outputRate;
    this.acc = 0;
    this.count = 0;
    this.pos = 0;  // input samples into the current output period
  }
  // Feeds mono samples; returns the 8 kHz samples they complete.
  push(samples) {
    const out = [];
    for (let i = 0; i < samples.length; i++) {
      this.acc += samples[i];
      this.count += 1;
      this.pos += 1;
      if (this.pos >= this.step) {
        out.push(this.acc / this.count);
        this.acc = 0;
        this.count = 0;
        this.pos -= this.step;
      }
    }
    return out;
  }
}

// Collects A-law bytes into packets of `size` (20 ms at 8 kHz by default).
export class AlawPacker {
  constructor(size = 160) {
    this.size = size;
    this.bytes = new Uint8Array(size);
    this.fill = 0;
  }
  push(samples, emit) {
    for (const s of samples) {
      this.bytes[this.fill++] = alawByte(s);
      if (this.fill === this.size) {
        emit(this.bytes.slice());
        this.fill = 0;
      }
    }
  }
}
