import test from 'node:test';
import assert from 'node:assert/strict';
import { DaemonBridge, SpikeFixtures } from 'kavrel-wuvm';

const lines = (text) => text.split('\n').slice(0, -1);

test('markdown chunks: numbering, progress, the fence by index mod 3, and their line counts', () => {
  assert.equal(SpikeFixtures.markdownChunkCount(), 200);
  const cases = [
    // [index, first line, fence tag, lines]
    [0, '### Chunk 0: **进度：**0% (`event_seq=1`)', 'rust', 12],
    [1, '### Chunk 1: **进度：**1% (`event_seq=2`)', 'python', 10],
    [2, '### Chunk 2: **进度：**1% (`event_seq=3`)', 'tsx', 11],
    [199, '### Chunk 199: **进度：**100% (`event_seq=200`)', 'python', 10],
    [399, '### Chunk 399: **进度：**200% (`event_seq=400`)', 'rust', 12],
  ];
  for (const [i, first, tag, count] of cases) {
    const chunk = SpikeFixtures.markdownChunk(i);
    const l = lines(chunk);
    assert.ok(chunk.endsWith('```\n\n'), `chunk ${i} ends with its fence and an empty line`);
    assert.equal(l[0], first);
    assert.equal(l[5], '```' + tag);
    assert.equal(l.length, count, `chunk ${i}`);
    assert.equal(l[3], `- 任务检查项：[x] \`wuvm\` \`TextView\` 增量解析第 ${i} 节`);
  }
  assert.deepEqual(lines(SpikeFixtures.markdownChunk(1)).slice(6, 8), [
    'async def step_1(seq: int) -> dict[str, int]:',
    '    return {"seq": seq + 1, "chunk": 1}',
  ]);
  assert.deepEqual(lines(SpikeFixtures.markdownChunk(2)).slice(6, 9), [
    'export function Step2(props: { seq: number }) {',
    '  return <Text>{`seq=${props.seq}`}</Text>;',
    '}',
  ]);
});

test('fullMarkdown is the 200 chunks joined, 2200 lines', () => {
  let joined = '';
  for (let i = 0; i < 200; i++) joined += SpikeFixtures.markdownChunk(i);
  const full = SpikeFixtures.fullMarkdown();
  assert.equal(full, joined);
  assert.equal(lines(full).length, 2200);
});

test('largeMultifileDiff: files, hunks and their line counts', () => {
  const d = SpikeFixtures.largeMultifileDiff();
  const headers = lines(d).filter((l) => l.startsWith('diff --git '));
  assert.equal(headers.length, 12);
  assert.match(headers[0], /^diff --git a\/[a-z]{6}\/kavrel-daemon\/src\/module_00\.rs b\//);
  assert.match(headers[1], /module_01\.py /);
  assert.match(headers[2], /module_02\.tsx /);
  assert.match(headers[11], /module_11\.tsx /);
  const hunkStarts = lines(d).filter((l) => l.startsWith('@@')).slice(0, 8)
    .map((l) => Number(/^@@ -(\d+),14 \+\1,16 @@ /.exec(l)[1]));
  assert.deepEqual(hunkStarts, [1, 41, 81, 121, 161, 201, 241, 281]);
  // Each hunk is its header and 21 lines.
  assert.equal(lines(d).length, 12 * (3 + 8 * 22));
  // Each hunk's body has 14 lines on the old side and 16 on the new.
  const body = lines(SpikeFixtures.largeMultifileDiff(1, 1)).slice(4);
  assert.equal(body.filter((l) => !l.startsWith('+')).length, 14);
  assert.equal(body.filter((l) => !l.startsWith('-')).length, 16);

  assert.equal(SpikeFixtures.largeMultifileDiff(0), '');
  assert.equal(lines(SpikeFixtures.largeMultifileDiff(1, 0)).length, 3);
  assert.equal(SpikeFixtures.largeMultifileDiff(null, null), d);
  assert.match(lines(SpikeFixtures.largeMultifileDiff(101, 0)).at(-1), /module_100\.py$/);
});

test('a diff whose reservation would overflow is refused, not truncated', () => {
  assert.throws(() => SpikeFixtures.largeMultifileDiff(4294967295, 4294967295), {
    name: 'RangeError',
    message: 'SpikeFixtures.largeMultifileDiff: a diff of 4294967295 files with 4294967295 hunks each is too large',
  });
});

test('rssKib is 0', () => {
  assert.equal(SpikeFixtures.rssKib(), 0);
});

const burstKeys = ['chunks_sent', 'total_lines', 'total_bytes', 'elapsed_ms', 'chunks_per_sec',
  'emit_p50_us', 'emit_p95_us', 'emit_p99_us', 'rss_before_kib', 'rss_after_kib', 'rss_delta_kib'];

test('streamMarkdownBurst streams every chunk to the listeners as text deltas', async () => {
  const b = new DaemonBridge();
  const seen = [];
  b.onEvent((t) => seen.push(JSON.parse(t)));
  const report = JSON.parse(await b.streamMarkdownBurst(200, 0));
  assert.deepEqual(Object.keys(report), burstKeys);
  assert.equal(report.chunks_sent, 200);
  assert.equal(report.total_lines, 2200);
  assert.equal(report.total_bytes, Buffer.byteLength(SpikeFixtures.fullMarkdown()));
  assert.deepEqual([report.rss_before_kib, report.rss_after_kib, report.rss_delta_kib], [0, 0, 0]);
  assert.ok(report.emit_p50_us <= report.emit_p95_us && report.emit_p95_us <= report.emit_p99_us);
  assert.equal(b.latestSeq, 200);
  assert.equal(seen.length, 200);
  assert.deepEqual(seen[199], { seq: 200, type: 'text_delta', delta: SpikeFixtures.markdownChunk(199) });
  const snap = JSON.parse(b.attach()).snapshot;
  assert.equal(snap.session_meta.status, 'busy');
  assert.equal(snap.in_flight_assistant.text, SpikeFixtures.fullMarkdown());
});

test('streamMarkdownBurst: absent arguments, 0 chunks made 1, and waits between chunks', async () => {
  const none = new DaemonBridge();
  const all = JSON.parse(await none.streamMarkdownBurst(undefined, 0));
  assert.equal(all.chunks_sent, 200);
  assert.equal(JSON.parse(await new DaemonBridge().streamMarkdownBurst(0, 0)).chunks_sent, 1);

  // With an interval, other UI work runs between the chunks.
  const b = new DaemonBridge();
  const order = [];
  b.onEvent((t) => {
    const seq = JSON.parse(t).seq;
    order.push(`chunk ${seq}`);
    if (seq === 1) setImmediate(() => order.push('other work'));
  });
  const report = JSON.parse(await b.streamMarkdownBurst(3, 5));
  assert.equal(report.chunks_sent, 3);
  assert.ok(report.elapsed_ms >= 10, `elapsed ${report.elapsed_ms}`);
  assert.deepEqual(order, ['chunk 1', 'other work', 'chunk 2', 'chunk 3']);
});

test('Promise bodies start in call order, after the calling code', async () => {
  const a = new DaemonBridge();
  const order = [];
  a.onEvent((t) => order.push(JSON.parse(t).seq));
  const first = a.streamMarkdownBurst(1, 0);
  const second = a.streamMarkdownBurst(1, 0);
  order.push('caller');
  await Promise.all([first, second]);
  assert.deepEqual(order, ['caller', 1, 2]);
});

test('a burst whose object is disposed between chunks stops with the disposed error', async () => {
  const b = new DaemonBridge();
  let chunks = 0;
  b.onEvent(() => { chunks++; });
  const running = b.streamMarkdownBurst(50, 20);
  setTimeout(() => b.dispose(), 30);
  await assert.rejects(running, { name: 'TypeError', message: 'DaemonBridge is disposed' });
  assert.ok(chunks >= 1 && chunks < 50, `${chunks} chunks`);
});

test('benchmarkSnapshotRoundtrip hands full snapshots to the listeners and changes nothing', () => {
  const b = new DaemonBridge();
  b.emitTextDelta('partial');
  const texts = [];
  b.onEvent((t) => texts.push(t));
  const report = JSON.parse(b.benchmarkSnapshotRoundtrip());
  assert.deepEqual(Object.keys(report), ['iterations', 'payload_bytes', 'p50_us', 'p95_us', 'p99_us',
    'rss_before_kib', 'rss_after_kib', 'rss_delta_kib']);
  assert.equal(report.iterations, 100);
  assert.equal(texts.length, 100);
  assert.ok(texts.every((t) => JSON.parse(t).gap === true));
  assert.equal(report.payload_bytes, Buffer.byteLength(texts[0]));
  assert.equal(texts[0], b.attach());
  assert.equal(b.latestSeq, 1);
  assert.equal(b.ringLen, 1);
  assert.equal(JSON.parse(b.benchmarkSnapshotRoundtrip(0)).iterations, 1);
});

test('a listener calling back during the benchmarks gets the re-entrancy error; the run goes on', async () => {
  const b = new DaemonBridge();
  const errors = new Set();
  b.onEvent(() => {
    try { b.ringLen; } catch (e) { errors.add(e.message); }
  });
  assert.equal(JSON.parse(b.benchmarkSnapshotRoundtrip(3)).iterations, 3);
  assert.equal(JSON.parse(await b.streamMarkdownBurst(3, 0)).chunks_sent, 3);
  assert.deepEqual([...errors], ['DaemonBridge used re-entrantly']);
});
