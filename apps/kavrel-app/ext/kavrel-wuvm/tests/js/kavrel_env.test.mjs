// KavrelEnv's home report, program lookups and current folder, over temporary folders.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, chmodSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KavrelEnv } from 'kavrel-wuvm';
import { withEnv as withVariables } from './temp_env.mjs';

const VARIABLES = ['KAVREL_HOME', 'TOLV_HOME', 'KAVREL_DAEMON_BIN', 'KAVREL_AGENT_BIN',
  'TOLV_PYTHON', 'TOLV_E2E_PYTHON', 'PATH'];

const withEnv = (vars, body) => withVariables(VARIABLES, vars, body);

function program(dir, name) {
  mkdirSync(dir, { recursive: true });
  const p = join(dir, name);
  writeFileSync(p, '#!/bin/sh\n');
  chmodSync(p, 0o755);
  return p;
}

const KEYS = ['read_path', 'write_path', 'source', 'dual_home_notice', 'legacy_path', 'legacy_exists',
  'legacy_config_exists', 'needs_migration', 'daemon_endpoint', 'daemon_discovery_path',
  'trust_store_path', 'config_path', 'config_exists', 'has_model', 'daemon_binary', 'agent_binary'];

test('an explicit home is trimmed and reported as the override, whatever the variables say', () => {
  withEnv((dir) => ({ KAVREL_HOME: join(dir, 'other'), PATH: '' }), (dir) => {
    const home = join(dir, 'home');
    const text = KavrelEnv.resolveHomeInfo(`  ${home}\t`);
    const r = JSON.parse(text);
    assert.deepEqual(Object.keys(r), KEYS);
    assert.ok(!/\s"|":\s/.test(text), 'compact');
    assert.deepEqual(r, {
      read_path: home, write_path: home, source: 'override', dual_home_notice: false,
      legacy_path: null, legacy_exists: false, legacy_config_exists: false, needs_migration: false,
      daemon_endpoint: r.daemon_endpoint,
      daemon_discovery_path: join(home, 'daemon', 'daemon.json'),
      trust_store_path: join(home, 'agent', 'trust.json'),
      config_path: join(home, 'agent.toml'), config_exists: false, has_model: false,
      daemon_binary: null, agent_binary: null,
    });
    assert.match(r.daemon_endpoint, /^@kavrel-daemon-[0-9a-f]{16}$/);
  });
});

test('blank or absent overrides fall through to KAVREL_HOME, then TOLV_HOME', () => {
  withEnv((dir) => ({ KAVREL_HOME: join(dir, 'k'), TOLV_HOME: join(dir, 't') }), (dir) => {
    for (const override of [undefined, null, '', '   ']) {
      const r = JSON.parse(KavrelEnv.resolveHomeInfo(override));
      assert.deepEqual([r.source, r.read_path], ['KAVREL_HOME', join(dir, 'k')], String(override));
    }
  });
  withEnv((dir) => ({ TOLV_HOME: join(dir, 't') }), (dir) => {
    const r = JSON.parse(KavrelEnv.resolveHomeInfo());
    assert.deepEqual([r.source, r.write_path], ['TOLV_HOME', join(dir, 't')]);
  });
});

test('the configuration flags come from the home\'s agent.toml', () => {
  withEnv({}, (dir) => {
    writeFileSync(join(dir, 'agent.toml'), '[model]\nprovider = "anthropic"\nid = "claude"\n');
    const r = JSON.parse(KavrelEnv.resolveHomeInfo(dir));
    assert.deepEqual([r.config_exists, r.has_model], [true, true]);
    writeFileSync(join(dir, 'agent.toml'), '[model]\nprovider = "mock"\nid = "x"\n');
    assert.equal(JSON.parse(KavrelEnv.resolveHomeInfo(dir)).has_model, false);
    writeFileSync(join(dir, 'agent.toml'), 'not toml [');
    assert.deepEqual(
      (({ config_exists, has_model }) => [config_exists, has_model])(JSON.parse(KavrelEnv.resolveHomeInfo(dir))),
      [true, false]);
  });
});

test('the pipe name ignores ASCII case and names an existing home by its canonical path', () => {
  withEnv({}, (dir) => {
    const endpoint = (p) => JSON.parse(KavrelEnv.resolveHomeInfo(p)).daemon_endpoint;
    assert.equal(endpoint('/no/such/Home'), endpoint('/no/such/home'));
    assert.equal(endpoint('/no/such/h18200'), '@kavrel-daemon-0068ad0747252643');
    assert.equal(endpoint(join(dir, '.', 'x', '..')), endpoint(dir));
  });
});

test('discoverDaemonBinary: the variable trimmed, else PATH in order; empty entries are skipped', () => {
  withEnv((dir) => ({ PATH: `${join(dir, 'a')}:${join(dir, 'b')}` }), (dir) => {
    assert.equal(KavrelEnv.discoverDaemonBinary(), null);
    const inB = program(join(dir, 'b'), 'kavrel-daemon');
    assert.equal(KavrelEnv.discoverDaemonBinary(), inB);
    const inA = program(join(dir, 'a'), 'kavrel-daemon');
    assert.equal(KavrelEnv.discoverDaemonBinary(), inA);
    const chosen = program(join(dir, 'c'), 'my daemon');
    process.env.KAVREL_DAEMON_BIN = `  ${chosen} `;
    assert.equal(KavrelEnv.discoverDaemonBinary(), chosen);
    for (const unusable of [join(dir, 'c'), join(dir, 'missing'), '   ']) {
      process.env.KAVREL_DAEMON_BIN = unusable;
      assert.equal(KavrelEnv.discoverDaemonBinary(), inA, unusable);
    }
    assert.equal(JSON.parse(KavrelEnv.resolveHomeInfo(dir)).daemon_binary, inA);
  });
  // A "kavrel-daemon" in the current folder is not found through an empty PATH entry.
  withEnv({ PATH: '::' }, (dir) => {
    program(dir, 'kavrel-daemon');
    const before = process.cwd();
    process.chdir(dir);
    try {
      assert.equal(KavrelEnv.discoverDaemonBinary(), null);
    } finally {
      process.chdir(before);
    }
  });
});

test('discoverPythonAgent: KAVREL_AGENT_BIN, TOLV_PYTHON, TOLV_E2E_PYTHON in order; never PATH', () => {
  withEnv((dir) => ({ PATH: join(dir, 'bin') }), (dir) => {
    program(join(dir, 'bin'), 'kavrel-agent');
    assert.equal(KavrelEnv.discoverPythonAgent(), null);
    const e2e = program(dir, 'e2e-python');
    const python = program(dir, 'python');
    const agent = program(dir, 'agent');
    process.env.TOLV_E2E_PYTHON = e2e;
    assert.equal(KavrelEnv.discoverPythonAgent(), e2e);
    process.env.TOLV_PYTHON = python;
    assert.equal(KavrelEnv.discoverPythonAgent(), python);
    process.env.KAVREL_AGENT_BIN = agent;
    assert.equal(KavrelEnv.discoverPythonAgent(), agent);
    assert.equal(JSON.parse(KavrelEnv.resolveHomeInfo(dir)).agent_binary, agent);
  });
});

test('currentDir gives the current folder, or "." when it cannot be read', () => {
  assert.equal(KavrelEnv.currentDir(), process.cwd());
  const before = process.cwd();
  const gone = mkdtempSync(join(tmpdir(), 'kavrel-gone-'));
  process.chdir(gone);
  rmSync(gone, { recursive: true });
  try {
    assert.equal(KavrelEnv.currentDir(), '.');
  } finally {
    process.chdir(before);
  }
});

test('KavrelEnv functions check their arguments', () => {
  assert.throws(() => KavrelEnv.resolveHomeInfo(5), {
    name: 'TypeError', message: 'KavrelEnv.resolveHomeInfo: `homeOverride`: expected a string, got 5' });
  assert.deepEqual(Object.keys(KavrelEnv),
    ['resolveHomeInfo', 'migrateLegacyHome', 'saveInitialConfig', 'saveComputerUseConfig',
      'discoverDaemonBinary', 'discoverPythonAgent', 'currentDir', 'readConfigSummary', 'openInIde',
      'createE2eSandbox', 'readImageFileBase64', 'pickImageFiles', 'copyToClipboard', 'writeE2eFile']);
  const refusals = [
    // [call, context and parameter, reason]
    [() => KavrelEnv.migrateLegacyHome(undefined, 'yes'), 'migrateLegacyHome: `force`', 'expected a boolean, got "yes"'],
    [() => KavrelEnv.saveInitialConfig(), 'saveInitialConfig: `configJson`', 'expected a string, got undefined'],
    [() => KavrelEnv.saveComputerUseConfig('{}', 1), 'saveComputerUseConfig: `homeOverride`', 'expected a string, got 1'],
    [() => KavrelEnv.openInIde(null), 'openInIde: `projectPath`', 'expected a string, got null'],
    [() => KavrelEnv.readImageFileBase64(['a.png']), 'readImageFileBase64: `path`', 'expected a string, got an array'],
    [() => KavrelEnv.copyToClipboard(7), 'copyToClipboard: `text`', 'expected a string, got 7'],
    [() => KavrelEnv.writeE2eFile('/tmp', 'a'), 'writeE2eFile: `content`', 'expected a string, got undefined'],
  ];
  for (const [call, where, reason] of refusals) {
    assert.throws(call, { name: 'TypeError', message: `KavrelEnv.${where}: ${reason}` }, where);
  }
});
