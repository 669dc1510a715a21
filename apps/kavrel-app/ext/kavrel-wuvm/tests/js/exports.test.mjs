import test from 'node:test';
import assert from 'node:assert/strict';
import * as wuvm from 'kavrel-wuvm';
import { DaemonBridge, KavrelNativeClient, SpikeFixtures } from 'kavrel-wuvm';

test('import of "kavrel-wuvm" gives exactly the four objects', () => {
  assert.deepEqual(Object.keys(wuvm).sort(),
    ['DaemonBridge', 'KavrelEnv', 'KavrelNativeClient', 'SpikeFixtures']);
  assert.equal(new DaemonBridge().epoch, 'epoch-spike-01');
  assert.equal(SpikeFixtures.markdownChunkCount(), 200);
});

test('the namespace functions and class members have the declared arities', () => {
  assert.deepEqual(
    Object.entries(SpikeFixtures).map(([name, f]) => [name, f.length]),
    [['markdownChunkCount', 0], ['markdownChunk', 1], ['fullMarkdown', 0],
      ['largeMultifileDiff', 2], ['rssKib', 0]]);
  const p = DaemonBridge.prototype;
  const arity = (name) => p[name].length;
  assert.equal(arity('simulateOfflineOverflow'), 3);
  assert.equal(arity('attach'), 2);
  assert.equal(arity('reset'), 0);
  assert.equal(arity('dispose'), 0);
});

test('KavrelNativeClient is made with new, disconnected, with its own dispose', () => {
  const c = new KavrelNativeClient();
  assert.ok(c instanceof KavrelNativeClient);
  assert.equal(c.connected, false);
  assert.equal(KavrelNativeClient.prototype.dispose.length, 0);
});
