'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');

test('require("kavrel-wuvm") gives exactly the four objects', () => {
  const wuvm = require('kavrel-wuvm');
  assert.deepEqual(Object.keys(wuvm).sort(),
    ['DaemonBridge', 'KavrelEnv', 'KavrelNativeClient', 'SpikeFixtures']);
  assert.equal(typeof wuvm.DaemonBridge, 'function');
  assert.equal(typeof wuvm.KavrelNativeClient, 'function');
  assert.equal(typeof wuvm.SpikeFixtures, 'object');
  assert.equal(typeof wuvm.KavrelEnv, 'object');
});

test('the CommonJS and ES module entries hand out the same objects', async () => {
  const cjs = require('kavrel-wuvm');
  const esm = await import('kavrel-wuvm');
  assert.equal(esm.DaemonBridge, cjs.DaemonBridge);
  assert.equal(esm.SpikeFixtures, cjs.SpikeFixtures);
});
