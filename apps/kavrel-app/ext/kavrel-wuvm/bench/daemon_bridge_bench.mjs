// DaemonBridge against a plain JavaScript array doing the same pushes and reads, in one run.
//
//   node build/default/apps/kavrel-app/ext/kavrel-wuvm/bench/daemon_bridge_bench.mjs [--quick]
//
// Each row prints the native figure, the array's figure and their ratio (the array's time over
// the native time: above 1, the native ring is faster). Times are medians of several rounds.
import { DaemonBridge, SpikeFixtures } from 'kavrel-wuvm';

const quick = process.argv.includes('--quick');
const rounds = quick ? 3 : 9;
const EPOCH = 'epoch-spike-01';

// The same ring in JavaScript: events numbered from 1, bounded by count and by bytes of text.
class ArrayRing {
  constructor(maxEvents = 2048) {
    this.seq = 0; this.ring = []; this.bytes = 0; this.max = maxEvents; this.listeners = [];
    this.inFlight = null; this.status = 'idle';
  }
  emitTextDelta(delta) {
    this.status = 'busy';
    this.inFlight = (this.inFlight ?? '') + delta;
    const event = { seq: ++this.seq, type: 'text_delta', delta };
    const text = JSON.stringify(event);
    const size = Buffer.byteLength(text);
    this.ring.push({ seq: this.seq, size, event });
    this.bytes += size;
    while (this.ring.length && (this.ring.length > this.max || this.bytes > 8 * 1024 * 1024)) {
      this.bytes -= this.ring.shift().size;
    }
    for (const l of this.listeners) l(text);
    return this.seq;
  }
  attach(lastEpoch, afterSeq) {
    const oldest = this.ring.length ? this.ring[0].seq : this.seq + 1;
    if (lastEpoch === EPOCH && afterSeq !== undefined && afterSeq <= this.seq && afterSeq + 1 >= oldest) {
      return JSON.stringify({ gap: false, current_epoch: EPOCH,
        events: this.ring.filter((r) => r.seq > afterSeq).map((r) => r.event) });
    }
    return JSON.stringify({ gap: true, current_epoch: EPOCH, snapshot: {
      snapshot_seq: this.seq, daemon_epoch: EPOCH,
      committed_messages: [{ id: 'm0', role: 'user', text: 'Please run the phase 1.0 spike verification of the desktop framework.' }],
      in_flight_assistant: this.inFlight === null ? null : { text: this.inFlight },
      running_tools: [], pending_approvals: [], pending_steers: [],
      session_meta: { status: this.status, model: 'claude-sonnet-4-5', thinking_level: 'medium', permission_mode: 'ask' },
    } });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
function time(fn) {
  const samples = [];
  for (let r = 0; r < rounds; r++) {
    const t = process.hrtime.bigint();
    fn();
    samples.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return median(samples);
}

function row(name, unit, native, array, perSecond) {
  const fmt = (ms) => (perSecond ? `${(perSecond / (ms / 1000) / 1e6).toFixed(2)} M${unit}/s` : `${ms.toFixed(3)} ms`);
  console.log(`${name.padEnd(34)} native ${fmt(native).padStart(14)}   array ${fmt(array).padStart(14)}   ratio ${(array / native).toFixed(2)}`);
}

const chunks = Array.from({ length: 200 }, (_, i) => SpikeFixtures.markdownChunk(i));
const deltas = quick ? 20000 : 100000;
let sink = 0;
const listener = (t) => { sink += t.length; };

{
  const native = time(() => {
    const b = new DaemonBridge(); b.onEvent(listener);
    for (let i = 0; i < deltas; i++) b.emitTextDelta('tok ');
    b.dispose();
  });
  const array = time(() => {
    const r = new ArrayRing(); r.listeners.push(listener);
    for (let i = 0; i < deltas; i++) r.emitTextDelta('tok ');
  });
  row(`emit ${deltas} short deltas, 1 listener`, 'events', native, array, deltas);
}

{
  const n = quick ? 2000 : 10000;
  const native = time(() => {
    const b = new DaemonBridge(); b.onEvent(listener);
    for (let i = 0; i < n; i++) b.emitTextDelta(chunks[i % 200]);
    b.dispose();
  });
  const array = time(() => {
    const r = new ArrayRing(); r.listeners.push(listener);
    for (let i = 0; i < n; i++) r.emitTextDelta(chunks[i % 200]);
  });
  row(`emit ${n} markdown chunks, 1 listener`, 'events', native, array, n);
}

{
  const b = new DaemonBridge(); const r = new ArrayRing();
  for (let i = 0; i < 3000; i++) { b.emitTextDelta('tok '); r.emitTextDelta('tok '); }
  const reads = quick ? 50 : 200;
  const native = time(() => { for (let i = 0; i < reads; i++) sink += b.attach(EPOCH, 3000 - 2048).length; });
  const array = time(() => { for (let i = 0; i < reads; i++) sink += r.attach(EPOCH, 3000 - 2048).length; });
  row(`replay 2048 events x ${reads}`, 'attaches', native, array, null);
  const nativeGap = time(() => { for (let i = 0; i < reads * 10; i++) sink += b.attach().length; });
  const arrayGap = time(() => { for (let i = 0; i < reads * 10; i++) sink += r.attach().length; });
  row(`gap snapshot x ${reads * 10}`, 'attaches', nativeGap, arrayGap, null);
}

{
  const b = new DaemonBridge(); b.onEvent(listener);
  const report = JSON.parse(await b.streamMarkdownBurst(200, 0));
  console.log(`streamMarkdownBurst(200, 0): ${report.chunks_per_sec} chunks/s, emit p50 ${report.emit_p50_us} us, p99 ${report.emit_p99_us} us`);
  const snap = JSON.parse(b.benchmarkSnapshotRoundtrip(quick ? 100 : 1000));
  console.log(`benchmarkSnapshotRoundtrip: ${snap.payload_bytes} bytes, p50 ${snap.p50_us} us, p99 ${snap.p99_us} us`);
}

if (sink < 0) console.log(sink);
