import test from 'node:test';
import assert from 'node:assert/strict';
import { DaemonBridge } from 'kavrel-wuvm';

const EPOCH = 'epoch-spike-01';
const typeError = (message) => ({ name: 'TypeError', message });

function counters(b) {
  return {
    latestSeq: b.latestSeq, oldestSeq: b.oldestSeq, ringLen: b.ringLen,
    pendingApprovalCount: b.pendingApprovalCount, pendingSteerCount: b.pendingSteerCount,
  };
}

function recording(b) {
  const seen = [];
  b.onEvent((text) => seen.push(text));
  return seen;
}

test('a new object starts empty under the default epoch', () => {
  const b = new DaemonBridge();
  assert.equal(b.epoch, EPOCH);
  assert.deepEqual(counters(b),
    { latestSeq: 0, oldestSeq: 1, ringLen: 0, pendingApprovalCount: 0, pendingSteerCount: 0 });
});

test('the ring is bounded by maxEvents, 0 made 1, 2048 by default', () => {
  const one = new DaemonBridge(undefined, 0);
  for (let i = 0; i < 3; i++) one.emitTextDelta('x');
  assert.deepEqual([one.ringLen, one.oldestSeq], [1, 3]);

  const dflt = new DaemonBridge();
  for (let i = 0; i < 2049; i++) dflt.emitTextDelta('x');
  assert.deepEqual([dflt.ringLen, dflt.oldestSeq, dflt.latestSeq], [2048, 2, 2049]);
});

test('each emitting member hands listeners its event, compact and with its own keys only', () => {
  const b = new DaemonBridge();
  const seen = recording(b);
  assert.equal(b.emitTextDelta('hi'), 1);
  assert.equal(b.requestApproval('r1', 'ls'), 2);
  assert.equal(b.resolveApproval('r1', 'allow_once'), 3);
  assert.equal(b.queueSteer('s1', 'look here'), 4);
  assert.deepEqual(seen, [
    '{"seq":1,"type":"text_delta","delta":"hi"}',
    '{"seq":2,"type":"approval_requested","request_id":"r1","command":"ls"}',
    '{"seq":3,"type":"approval_resolved","request_id":"r1","decision":"allow_once"}',
    '{"seq":4,"type":"steer_queued","steer_id":"s1","preview":"look here"}',
  ]);
  assert.deepEqual([b.pendingApprovalCount, b.pendingSteerCount], [0, 1]);
});

test('approvals are keyed by id, steers queue in order, a resolve of no approval still emits', () => {
  const b = new DaemonBridge();
  b.requestApproval('r2', 'first');
  b.requestApproval('r1', 'a');
  b.requestApproval('r2', 'second');
  b.queueSteer('s', 'one');
  b.queueSteer('s', 'two');
  assert.equal(b.resolveApproval('nobody', 'deny'), 6);
  const snap = JSON.parse(b.attach()).snapshot;
  assert.deepEqual(snap.pending_approvals, [
    { request_id: 'r1', command: 'a', seq: 2 },
    { request_id: 'r2', command: 'second', seq: 3 },
  ]);
  assert.deepEqual(snap.pending_steers, [
    { steer_id: 's', preview: 'one', seq: 4 },
    { steer_id: 's', preview: 'two', seq: 5 },
  ]);
});

test('attach replays inside the ring and answers a gap with the full snapshot otherwise', () => {
  const fresh = new DaemonBridge();
  assert.equal(fresh.attach(EPOCH, 0), `{"gap":false,"current_epoch":"${EPOCH}","events":[]}`);
  const gapCases = [
    // [arguments, why]
    [[], 'no position'],
    [['other', 0], 'another epoch'],
    [[EPOCH, 1], 'a seq past the latest'],
    [[EPOCH], 'an epoch without a seq'],
  ];
  for (const [args, why] of gapCases) {
    const a = JSON.parse(fresh.attach(...args));
    assert.equal(a.gap, true, why);
    assert.equal(a.events, undefined, why);
    assert.equal(a.snapshot.snapshot_seq, 0, why);
  }
  assert.equal(fresh.attach(),
    `{"gap":true,"current_epoch":"${EPOCH}","snapshot":{"snapshot_seq":0,"daemon_epoch":"${EPOCH}",` +
    '"committed_messages":[{"id":"m0","role":"user","text":"Please run the phase 1.0 spike verification of the desktop framework."}],' +
    '"in_flight_assistant":null,"running_tools":[],"pending_approvals":[],"pending_steers":[],' +
    '"session_meta":{"status":"idle","model":"claude-sonnet-4-5","thinking_level":"medium","permission_mode":"ask"}}}');
});

test('an offline overflow piles events up without listeners and pushes old ones out', () => {
  const b = new DaemonBridge();
  const seen = recording(b);
  assert.equal(b.simulateOfflineOverflow(3000, 'a1', 's1'), 3002);
  assert.deepEqual(counters(b),
    { latestSeq: 3002, oldestSeq: 955, ringLen: 2048, pendingApprovalCount: 1, pendingSteerCount: 1 });
  assert.equal(seen.length, 0);
  const replay = JSON.parse(b.attach(EPOCH, 954));
  assert.equal(replay.gap, false);
  assert.equal(replay.events.length, 2048);
  assert.deepEqual([replay.events[0].seq, replay.events.at(-1).seq], [955, 3002]);
  assert.equal(JSON.parse(b.attach(EPOCH, 953)).gap, true);

  const small = new DaemonBridge();
  small.simulateOfflineOverflow(12, 'a', 's');
  const snap = JSON.parse(small.attach()).snapshot;
  assert.deepEqual(snap.in_flight_assistant, { text: '012345678901' });
  assert.equal(snap.session_meta.status, 'busy');
  assert.deepEqual(snap.pending_approvals, [{ request_id: 'a', command: 'rm -rf build/', seq: 1 }]);
  assert.deepEqual(snap.pending_steers, [{ steer_id: 's', preview: 'focus on tests', seq: 2 }]);
});

test('an event larger than the byte bound reaches listeners but not the ring', () => {
  const b = new DaemonBridge();
  const seen = recording(b);
  const big = 'x'.repeat(8 * 1024 * 1024);
  assert.equal(b.emitTextDelta(big), 1);
  assert.equal(seen.length, 1);
  assert.equal(seen[0].length, big.length + '{"seq":1,"type":"text_delta","delta":""}'.length);
  assert.deepEqual([b.ringLen, b.oldestSeq, b.latestSeq], [0, 2, 1]);
});

test('reset starts the numbering again under the same epoch and keeps the listeners', () => {
  const b = new DaemonBridge('e1');
  const seen = recording(b);
  b.emitTextDelta('a');
  b.requestApproval('r', 'c');
  b.queueSteer('s', 'p');
  b.reset();
  assert.equal(b.epoch, 'e1');
  assert.deepEqual(counters(b),
    { latestSeq: 0, oldestSeq: 1, ringLen: 0, pendingApprovalCount: 0, pendingSteerCount: 0 });
  const a = JSON.parse(b.attach('e1', 3));
  assert.equal(a.gap, true);
  assert.equal(a.snapshot.in_flight_assistant, null);
  assert.equal(a.snapshot.session_meta.status, 'idle');
  b.emitTextDelta('b');
  assert.equal(seen.at(-1), '{"seq":1,"type":"text_delta","delta":"b"}');
});

test('listeners run in order, twice when registered twice, and a throwing one stops nothing', () => {
  const b = new DaemonBridge();
  const calls = [];
  const first = (t) => calls.push(['first', JSON.parse(t).seq]);
  b.onEvent(first);
  b.onEvent(() => { throw new Error('listener fault'); });
  b.onEvent(first);
  b.onEvent((t) => calls.push(['last', JSON.parse(t).seq]));
  b.emitTextDelta('a');
  b.emitTextDelta('b');
  assert.deepEqual(calls, [['first', 1], ['first', 1], ['last', 1], ['first', 2], ['first', 2], ['last', 2]]);
});

test('a listener calling back into its own object gets the re-entrancy error', () => {
  const b = new DaemonBridge();
  const errors = [];
  let after = 0;
  b.onEvent(() => {
    for (const f of [() => b.latestSeq, () => b.emitTextDelta('x'), () => b.onEvent(() => {})]) {
      try { f(); } catch (e) { errors.push([e.name, e.message]); }
    }
  });
  b.onEvent(() => { after++; });
  assert.equal(b.emitTextDelta('a'), 1);
  assert.deepEqual(errors, Array(3).fill(['TypeError', 'DaemonBridge used re-entrantly']));
  assert.equal(after, 1);
  assert.equal(b.latestSeq, 1);
});

test('dispose releases the state; every later member fails with the disposed error', async () => {
  const b = new DaemonBridge();
  b.emitTextDelta('a');
  b.dispose();
  assert.throws(() => b.latestSeq, typeError('DaemonBridge is disposed'));
  assert.throws(() => b.attach(), typeError('DaemonBridge is disposed'));
  await assert.rejects(b.streamMarkdownBurst(1, 0), typeError('DaemonBridge is disposed'));
  b.dispose();
});

test('an object dropped with a listener that refers to it is collected', async () => {
  assert.equal(typeof globalThis.gc, 'function', 'run with --expose-gc');
  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  (() => {
    const b = new DaemonBridge();
    b.onEvent(() => b.latestSeq);
    b.emitTextDelta('a');
    registry.register(b, 'bridge');
  })();
  for (let i = 0; i < 20 && !collected; i++) {
    globalThis.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.equal(collected, true);
});
