// Talk: the browser's microphone to the camera's speaker. While the button is on,
// 8 kHz A-law goes over the camera's talk WebSocket; releasing it closes the socket,
// and the gateway then lets go of the camera's talk channel.
import { wsUrl, cameraPath } from './request.js';
import { Downsampler, AlawPacker } from './alaw.js';

export class Talk {
  constructor(onchange = () => {}) {
    this.onchange = onchange;
    this.active = false;
    this.ws = null;
    this.stream = null;
    this.context = null;
    this.sent = 0;
    this.error = '';
    this.generation = 0;
  }

  async start(cameraId) {
    if (this.active) return;
    this.active = true;
    this.error = '';
    this.sent = 0;
    const generation = ++this.generation;
    this.onchange(this);
    try {
      // Noise suppression would take a steady tone (or a hum) for noise; echo
      // cancellation stays, since the camera's own sound may play beside the mic.
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: false, autoGainControl: false },
      });
      if (generation !== this.generation) { stream.getTracks().forEach((t) => t.stop()); return; }
      this.stream = stream;
      const ws = new WebSocket(wsUrl(cameraPath(cameraId, 'talk')));
      ws.binaryType = 'arraybuffer';
      this.ws = ws;
      ws.onclose = (e) => {
        if (this.ws !== ws) return;
        this.error = e.code === 1000 ? '' : (e.reason || `talk refused (${e.code})`);
        this.stop();
      };
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error('the talk channel did not open'));
      });
      if (generation !== this.generation) return;
      await this.capture(stream, (packet) => {
        if (ws.readyState === WebSocket.OPEN && ws.bufferedAmount < 64 * 1024) {
          ws.send(packet);
          this.sent += packet.length;
        }
      });
    } catch (err) {
      if (generation === this.generation) {
        this.error = err.message;
        this.stop();
      }
    }
  }

  // The audio graph: an AudioWorklet where there is one, else a ScriptProcessor.
  async capture(stream, send) {
    const context = new AudioContext();
    this.context = context;
    const source = context.createMediaStreamSource(stream);
    const sink = context.createGain();
    sink.gain.value = 0;  // nothing of the microphone is heard here
    sink.connect(context.destination);
    if (context.audioWorklet) {
      await context.audioWorklet.addModule(new URL('./talk-worklet.js', import.meta.url));
      const node = new AudioWorkletNode(context, 'talk-encoder', { numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1, channelCountMode: 'explicit' });
      node.port.onmessage = (e) => send(e.data);
      source.connect(node).connect(sink);
    } else {
      const down = new Downsampler(context.sampleRate);
      const packer = new AlawPacker();
      const node = context.createScriptProcessor(2048, 1, 1);
      node.onaudioprocess = (e) => packer.push(down.push(e.inputBuffer.getChannelData(0)), send);
      source.connect(node).connect(sink);
    }
    if (context.state === 'suspended') await context.resume();
  }

  stop() {
    this.generation += 1;
    const ws = this.ws;
    this.ws = null;
    if (ws) { ws.onclose = null; if (ws.readyState <= WebSocket.OPEN) ws.close(1000, 'talk released'); }
    if (this.context) { this.context.close().catch(() => {}); this.context = null; }
    if (this.stream) { this.stream.getTracks().forEach((t) => t.stop()); this.stream = null; }
    const was = this.active;
    this.active = false;
    if (was || this.error) this.onchange(this);
  }
}
