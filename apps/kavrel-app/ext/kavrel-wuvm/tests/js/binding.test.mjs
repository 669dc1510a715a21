// The argument rules every member shares, through DaemonBridge and SpikeFixtures.
import test from 'node:test';
import assert from 'node:assert/strict';
import { DaemonBridge, SpikeFixtures } from 'kavrel-wuvm';

const typeError = (message) => ({ name: 'TypeError', message });

test('an unsigned 32-bit parameter takes whole finite numbers in range only', () => {
  const cases = [
    // [value, reason]
    [1.5, 'expected an integer that fits u32, got 1.5'],
    [-1, 'expected an integer that fits u32, got -1'],
    [NaN, 'expected an integer that fits u32, got NaN'],
    [Infinity, 'expected an integer that fits u32, got Infinity'],
    [4294967296, 'expected an integer that fits u32, got 4294967296'],
    ['5', 'expected a number, got "5"'],
    [undefined, 'expected a number, got undefined'],
    [null, 'expected a number, got null'],
    [true, 'expected a number, got true'],
    [[1], 'expected a number, got an array'],
    [{}, 'expected a number, got an object'],
    [() => 1, 'expected a number, got a function'],
  ];
  for (const [value, reason] of cases) {
    assert.throws(() => SpikeFixtures.markdownChunk(value),
      typeError(`SpikeFixtures.markdownChunk: \`index\`: ${reason}`), String(value));
  }
  assert.match(SpikeFixtures.markdownChunk(4294967295), /^### Chunk 4294967295:/);
  assert.match(SpikeFixtures.markdownChunk(0), /^### Chunk 0:/);
});

test('an unsigned 64-bit parameter refuses 2^64 and fractions, takes large whole numbers', () => {
  const b = new DaemonBridge();
  assert.throws(() => b.attach('epoch-spike-01', 2 ** 64),
    typeError('DaemonBridge.attach: `afterSeq`: expected an integer that fits u64, got 18446744073709552000'));
  assert.throws(() => b.attach('epoch-spike-01', 0.5),
    typeError('DaemonBridge.attach: `afterSeq`: expected an integer that fits u64, got 0.5'));
  assert.equal(JSON.parse(b.attach('epoch-spike-01', 2 ** 63)).gap, true);
});

test('texts are never coerced; an optional one reads null and undefined as absent', () => {
  const b = new DaemonBridge();
  assert.throws(() => b.emitTextDelta(null),
    typeError('DaemonBridge.emitTextDelta: `delta`: expected a string, got null'));
  assert.throws(() => b.emitTextDelta(5),
    typeError('DaemonBridge.emitTextDelta: `delta`: expected a string, got 5'));
  assert.throws(() => b.queueSteer(),
    typeError('DaemonBridge.queueSteer: `steerId`: expected a string, got undefined'));
  assert.throws(() => b.queueSteer('s1'),
    typeError('DaemonBridge.queueSteer: `preview`: expected a string, got undefined'));
  assert.equal(new DaemonBridge(null).epoch, 'epoch-spike-01');
  assert.equal(new DaemonBridge(undefined, null).epoch, 'epoch-spike-01');
  assert.equal(new DaemonBridge('').epoch, '');
  assert.equal(new DaemonBridge('  e  ').epoch, '  e  ');
  assert.throws(() => new DaemonBridge(7),
    typeError('new DaemonBridge: `epoch`: expected a string, got 7'));
  assert.throws(() => new DaemonBridge('e', 0 / 0),
    typeError('new DaemonBridge: `maxEvents`: expected an integer that fits u32, got NaN'));
  // A quoted string is described with JSON escapes.
  assert.throws(() => SpikeFixtures.largeMultifileDiff('a"b'),
    typeError('SpikeFixtures.largeMultifileDiff: `fileCount`: expected a number, got "a\\"b"'));
});

test('a function parameter takes functions only', () => {
  const b = new DaemonBridge();
  for (const [value, got] of [[1, '1'], ['f', '"f"'], [undefined, 'undefined'], [{}, 'an object']]) {
    assert.throws(() => b.onEvent(value),
      typeError(`DaemonBridge.onEvent: \`listener\`: expected a function, got ${got}`));
  }
});

test('getters and methods check their receiver', () => {
  const b = new DaemonBridge();
  const latest = Object.getOwnPropertyDescriptor(DaemonBridge.prototype, 'latestSeq').get;
  assert.throws(() => latest.call({}),
    typeError('DaemonBridge.latestSeq: Illegal invocation: not a DaemonBridge'));
  assert.throws(() => b.attach.call(Object.create(DaemonBridge.prototype)),
    typeError('DaemonBridge.attach: Illegal invocation: not a DaemonBridge'));
  assert.throws(() => b.dispose.call(42),
    typeError('DaemonBridge.dispose: Illegal invocation: not a DaemonBridge'));
});

test('a plain member reports a bad argument before a bad receiver; a promise member the receiver', () => {
  const b = new DaemonBridge();
  assert.throws(() => b.emitTextDelta.call({}, 1),
    typeError('DaemonBridge.emitTextDelta: `delta`: expected a string, got 1'));
  assert.throws(() => b.onEvent.call({}, 1),
    typeError('DaemonBridge.onEvent: `listener`: expected a function, got 1'));
  assert.throws(() => b.streamMarkdownBurst.call({}, 'x'),
    typeError('DaemonBridge.streamMarkdownBurst: Illegal invocation: not a DaemonBridge'));
});

test('a promise member given a bad argument throws at the call and makes no Promise', () => {
  const b = new DaemonBridge();
  let made;
  assert.throws(() => { made = b.streamMarkdownBurst(1.5); },
    typeError('DaemonBridge.streamMarkdownBurst: `chunkCount`: expected an integer that fits u32, got 1.5'));
  assert.equal(made, undefined);
  assert.throws(() => b.streamMarkdownBurst(1, -1),
    typeError('DaemonBridge.streamMarkdownBurst: `intervalMs`: expected an integer that fits u32, got -1'));
  assert.equal(b.latestSeq, 0);
});
