// KavrelNativeClient benchmark: daemon events reaching a JavaScript listener, beside the C++
// DaemonClient receiving the same turns from the same daemon in the same run, and the app-exit
// and update stops with a busy session. Three listeners take the events in turn: one parsing
// every text, one reading only its head (the delivery alone), and one redrawing once a frame
// from the latest snapshot, as an interface does.
//
//   node bench/native_client_bench.mjs [SESSIONS] [TURNS]
//
// Needs KAVREL_DAEMON_BIN and KAVREL_CLIENT_EVENTS_BENCH (the C++ side), which the build sets
// in the copy under the build folder.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KavrelNativeClient } from 'kavrel-wuvm';

const SESSIONS = Number(process.argv[2] ?? 8);
const TURNS = Number(process.argv[3] ?? 100);
const DAEMON = process.env.KAVREL_DAEMON_BIN;
const BASELINE = process.env.KAVREL_CLIENT_EVENTS_BENCH;

const at = (sorted, q) => (sorted.length ? sorted[Math.floor(q * (sorted.length - 1))] : 0);

// What the listener does with each text. "parse": JSON.parse, as an interface that redraws from
// the snapshot on every event does. "count": reads only the envelope at the head of the text, so
// the figure is the delivery itself; the envelope comes first and is small for echo turns.
const readHead = (text) => {
  const head = text.slice(0, 512);
  if (head.startsWith('{"kind":"sessions_changed"')) return null;
  return {
    session: /"session_id":"([^"]*)"/.exec(head)[1],
    timestamp: Number(/"timestamp_ms":(\d+)/.exec(head)[1]),
    finished: head.includes('"type":"turn_finished"'),
  };
};
const LISTENERS = {
  parse: (text) => {
    const e = JSON.parse(text);
    if (e.kind === 'sessions_changed') return null;
    return { session: e.session_id, timestamp: e.envelope.timestamp_ms, finished: e.envelope.event.type === 'turn_finished' };
  },
  count: readHead,
};

// "frame": an interface that redraws at the screen's rate. Each event's head is read as "count"
// does and its text kept as the session's latest; once a frame (16 ms) the latest text of every
// session that changed is parsed and its snapshot read, as a redraw would. After the last event
// one more frame runs, so the view ends on every session's last snapshot.
const FRAME_MS = 16;
function frameReader() {
  const latest = new Map();
  const shown = new Map();
  let frames = 0;
  let parses = 0;
  let parseMs = 0;
  const shownLatency = [];
  const frame = () => {
    if (latest.size === 0) return;
    frames += 1;
    const t0 = performance.now();
    for (const [session, text] of latest) {
      const { envelope, snapshot } = JSON.parse(text);
      shown.set(session, snapshot.snapshot_seq);
      // How old the drawn state is: its last event to the redraw.
      shownLatency.push(Date.now() - envelope.timestamp_ms);
      parses += 1;
    }
    parseMs += performance.now() - t0;
    latest.clear();
  };
  return {
    read: (text) => {
      const e = readHead(text);
      if (e) latest.set(e.session, text);
      return e;
    },
    start: () => setInterval(frame, FRAME_MS),
    finish: (timer) => { clearInterval(timer); frame(); },
    report: () => ({ frames, parses, parse_ms: parseMs, shown, latency: shownLatency.sort((a, b) => a - b) }),
  };
}

// Listeners cannot be taken off again, so one listener serves every run.
let current = () => {};

// `read` turns a text into {session, timestamp, finished} or null; `frames`, when given, is a
// frameReader whose timer runs for the length of the run.
async function listenerRun(client, home, read, { kept = null, frames = null } = {}) {
  const latency = [];
  let events = 0;
  let finishedTurns = 0;
  current = (text) => {
    const e = read(text);
    if (!e) return;
    if (kept && events % 10 === 0) kept.push(text);
    events += 1;
    latency.push(Date.now() - e.timestamp);
    if (e.finished) finishedTurns += 1;
  };
  const ids = [];
  for (let s = 0; s < SESSIONS; s++) ids.push(JSON.parse(await client.createSession(home)).session_id);
  for (const id of ids) await client.attachSession(id);
  const start = performance.now();
  const loopBefore = performance.eventLoopUtilization();
  const timer = frames?.start();
  await Promise.all(ids.map(async (id) => {
    for (let t = 0; t < TURNS; t++) await client.prompt(id, 'hello');
  }));
  while (finishedTurns < SESSIONS * TURNS) await new Promise((r) => setTimeout(r, 1));
  frames?.finish(timer);
  const seconds = (performance.now() - start) / 1000;
  const busy = performance.eventLoopUtilization(loopBefore).utilization;
  // The redraws must have ended on each session's last state, or the row would not count.
  const drawn = frames?.report();
  const upToDate = drawn && ids.every((id) =>
    drawn.shown.get(id) === JSON.parse(client.sessionSnapshot(id)).snapshot_seq);
  for (const id of ids) await client.closeSession(id);
  current = () => {};
  latency.sort((a, b) => a - b);
  const out = { events, seconds, per_sec: Math.round(events / seconds), p50_ms: at(latency, 0.5), p99_ms: at(latency, 0.99), busy };
  if (drawn) {
    out.frames = { frames: drawn.frames, parses: drawn.parses, parse_ms: drawn.parse_ms, up_to_date: upToDate,
      p50_ms: at(drawn.latency, 0.5), p99_ms: at(drawn.latency, 0.99) };
  }
  return out;
}

// What the parse of those texts costs by itself, warm, with nothing else on the thread: the
// most a parsing listener could reach if delivery were free.
function parseAlone(texts) {
  const rounds = 5;
  let bytes = 0;
  for (const t of texts) { JSON.parse(t); bytes += t.length; }
  const t0 = performance.now();
  for (let r = 0; r < rounds; r++) for (const t of texts) JSON.parse(t);
  const us = ((performance.now() - t0) * 1000) / (rounds * texts.length);
  return { us, kb: bytes / texts.length / 1024 };
}

async function exitTimes(home) {
  const out = {};
  // Each stop returns whether the daemon was stopped. The update stop answers with its report;
  // forced, it includes the wait for the daemon's exit and the pause after it.
  const updateStop = (force) => async (c) => {
    const report = JSON.parse(await c.stopDaemonForUpdate(home, force));
    return report.drained && report.exited;
  };
  for (const [name, stop] of [
    ['shutdownForAppExit(true), busy', (c) => c.shutdownForAppExit(true)],
    ['shutdownForAppExitSync(), busy', (c) => c.shutdownForAppExitSync()],
    ['stopDaemonForUpdate(home, false), busy', updateStop(false)],
    ['stopDaemonForUpdate(home, true), busy', updateStop(true)],
  ]) {
    const c = new KavrelNativeClient();
    await c.connect(home, DAEMON, true, 'kavrel-bench');
    const { session_id: id } = JSON.parse(await c.createSession(home));
    const turn = c.prompt(id, '/await-steer busy').catch(() => {});
    await new Promise((r) => setTimeout(r, 50));
    const t0 = performance.now();
    const stopped = await stop(c);
    out[name] = { ms: Math.round(performance.now() - t0), stopped };
    if (!stopped) {
      const again = new KavrelNativeClient();
      await again.connect(home, DAEMON, true, 'kavrel-bench');
      await again.stopDaemonForUpdate(home, true);
    }
    await turn;
  }
  return out;
}

const home = mkdtempSync(join(tmpdir(), 'kavrel-nc-bench-'));
try {
  const client = new KavrelNativeClient();
  await client.connect(home, DAEMON, true, 'kavrel-bench', 120);
  client.onEvent((text) => current(text));
  const js = await listenerRun(client, home, LISTENERS.parse);
  const kept = [];
  const counted = await listenerRun(client, home, LISTENERS.count, { kept });
  const frames = frameReader();
  const framed = await listenerRun(client, home, frames.read, { frames });
  const parsed = parseAlone(kept);
  const cpp = JSON.parse(execFileSync(BASELINE, [home, String(SESSIONS), String(TURNS)]).toString());
  await client.stopDaemonForUpdate(home, true);
  console.log(`${SESSIONS} sessions x ${TURNS} echo turns on the mock engine, one daemon`);
  const line = (name, r) => `${name}: ${r.events} events in ${r.seconds.toFixed(3)} s, ${r.per_sec}/s, latency p50 ${r.p50_ms} ms p99 ${r.p99_ms} ms` +
    (r.busy === undefined ? '' : `, UI thread busy ${Math.round(r.busy * 100)}%, ${((r.busy * r.seconds * 1e6) / r.events).toFixed(1)} us of it per event`);
  console.log(line('JavaScript listener, JSON.parse', js));
  console.log(line('JavaScript listener, count only', counted));
  console.log(line('JavaScript listener, per frame', framed));
  const f = framed.frames;
  console.log(`  redraws: ${f.frames} frames of ${FRAME_MS} ms, ${f.parses} texts parsed (${(f.parse_ms / Math.max(1, f.parses) * 1000).toFixed(1)} us each), ` +
    `${((f.parse_ms / 1000 / framed.seconds) * 100).toFixed(1)}% of the run, age of the drawn snapshot p50 ${f.p50_ms} ms p99 ${f.p99_ms} ms; ` +
    `ended on every session's last snapshot: ${f.up_to_date}`);
  console.log(line('C++ DaemonClient               ', cpp));
  console.log(`V8 JSON.parse alone over every tenth text (${parsed.kb.toFixed(1)} KB on average), in a loop: ${parsed.us.toFixed(1)} us each, at most ${Math.round(1e6 / parsed.us)}/s`);
  const ratio = (r) => (r.per_sec / cpp.per_sec).toFixed(2);
  console.log(`ratio (listener rate / C++ rate, target at least 0.5): per frame ${ratio(framed)}, ` +
    `count only ${ratio(counted)}, JSON.parse of every text ${ratio(js)}`);
  for (const [name, r] of Object.entries(await exitTimes(home))) {
    console.log(`daemon stop, ${name}: ${r.ms} ms, stopped ${r.stopped}`);
  }
  // The redraw must also end on every session's last snapshot, or the rate would not count.
  const perFrame = framed.per_sec / cpp.per_sec;
  console.log('\ntargets:');
  console.log(`  a listener that redraws once a frame >= 0.5 of the C++ client's rate: ${perFrame.toFixed(2)}  ` +
    `${perFrame >= 0.5 && f.up_to_date ? 'met' : 'MISSED'}`);
} finally {
  rmSync(home, { recursive: true, force: true });
}
