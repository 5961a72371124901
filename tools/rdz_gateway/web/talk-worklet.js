// The talk encoder on the audio thread: the microphone's first channel, down to
// 8 kHz, as 20 ms packets of A-law posted to the page.
import { Downsampler, AlawPacker } from './alaw.js';

class TalkEncoder extends AudioWorkletProcessor {
  constructor() {
    super();
    this.down = new Downsampler(sampleRate);
    this.packer = new AlawPacker();
  }
  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    if (channel) {
      this.packer.push(this.down.push(channel), (packet) => this.port.postMessage(packet, [packet.buffer]));
    }
    return true;
  }
}
registerProcessor('talk-encoder', TalkEncoder);
