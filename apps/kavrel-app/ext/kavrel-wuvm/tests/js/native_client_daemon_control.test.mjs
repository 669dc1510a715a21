// KavrelNativeClient's workspace, configuration and daemon-control members, the exit and
// update stops, and what the client leaves of the process: nothing that keeps it alive, and
// an object the collector can take.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { KavrelNativeClient } from 'kavrel-wuvm';
import { withDaemon, tempDir, waitUntil, alive, DAEMON, sleep } from './native_client_support.mjs';

function gitRepo() {
  const dir = tempDir('kavrel-nc-repo-');
  const git = (...args) => execFileSync('git', args, { cwd: dir, stdio: 'pipe' });
  git('init', '-q', '-b', 'main');
  git('config', 'user.email', 't@example.com');
  git('config', 'user.name', 'T');
  writeFileSync(join(dir, 'a.txt'), 'one\n');
  git('add', 'a.txt');
  git('commit', '-q', '-m', 'first');
  return dir;
}

// Each workspace member as the daemon answers it, for a daemon without its workspace service.
const WORKSPACE_CALLS = (repo) => ({
  workspaceRegister: [repo], workspaceList: [], workspaceRemove: [repo],
  workspaceTrustStatus: [repo], workspaceTrustSet: [repo, true], workspaceGitStatus: [repo],
  workspaceGitDiff: [repo, true], workspaceWorktreeList: [repo],
  workspaceWorktreeCreate: [repo, `${repo}-wt`, 'b'], workspaceWorktreeRemove: [repo, `${repo}-wt`],
  workspaceStage: [repo, '[]'], workspaceUnstage: [repo, '[]'], workspaceRevert: [repo, '[]'],
  workspaceCommit: [repo, 'm'], workspacePush: [repo], workspaceCreatePr: [repo, 't', null, '  '],
  workspaceWorktreeMerge: [repo, 'b'], workspaceListFiles: [repo, 'a', 3],
  handoffOpen: [repo, 'finder', ' ', null, 0],
});

test('workspace members: register, trust, git status, stage and the strict path lists', async (t) => {
  const repo = gitRepo();
  try {
    await withDaemon(async ({ client }) => {
      // The path lists are read before anything is sent.
      for (const [json, message] of [
        ['', 'EOF while parsing a value at line 1 column 0'],
        ['["a.txt"] x', 'trailing characters at line 1 column 11'],
        ['[1]', /^invalid type: /],
      ]) {
        await assert.rejects(client.workspaceStage(repo, json), { message }, json);
        await assert.rejects(client.workspaceRevert(repo, json, true), { message }, json);
      }
      const registered = await client.workspaceRegister(repo).catch((e) => e);
      if (registered instanceof Error && /workspace service not available/.test(registered.message)) {
        // The daemon's refusal reaches every member unchanged.
        for (const [name, args] of Object.entries(WORKSPACE_CALLS(repo))) {
          await assert.rejects(client[name](...args),
            { message: '[code=-32603 reason=rpc_error] workspace service not available' }, name);
        }
        t.skip('this daemon has no workspace service yet');
        return;
      }
      const record = JSON.parse(registered);
      assert.deepEqual(Object.keys(record), ['path', 'trusted', 'registered_at_ms']);
      assert.equal(record.path, repo);
      assert.deepEqual(JSON.parse(await client.workspaceList()).map((w) => w.path), [repo]);
      assert.equal(await client.workspaceTrustStatus(repo), false);
      await assert.rejects(client.workspaceGitStatus(repo), { message: /^\[code=-32010 reason=untrusted_project\] / });
      assert.equal(await client.workspaceTrustSet(repo, true), true);
      writeFileSync(join(repo, 'a.txt'), 'two\n');
      writeFileSync(join(repo, 'b.txt'), 'new\n');
      const status = JSON.parse(await client.workspaceGitStatus(repo));
      assert.deepEqual(status, { branch: 'main', staged: [], modified: ['a.txt'], untracked: ['b.txt'] });
      assert.equal(await client.workspaceStage(repo, ' ["a.txt"] '), true);
      assert.deepEqual(JSON.parse(await client.workspaceGitStatus(repo)).staged, ['a.txt']);
      assert.equal(await client.workspaceUnstage(repo, '["a.txt"]'), true);
      assert.equal(await client.workspaceRemove(repo), true);
    });
  } finally {
    rmSync(repo, { recursive: true, force: true });
  }
});

test('configuration members: the documents, the strict patch reader and the server list', async () => {
  await withDaemon(async ({ client }) => {
    const config = JSON.parse(await client.configGet());
    assert.equal(typeof config, 'object');
    for (const [json, message] of [
      ['', 'EOF while parsing a value at line 1 column 0'],
      ['{"permission": "ask"} x', 'trailing characters at line 1 column 23'],
      ['{"auto_compact": "yes"}', /^invalid type: /],
    ]) {
      await assert.rejects(client.configUpdate(json), { message }, json);
    }
    const updated = JSON.parse(await client.configUpdate('{"auto_compact": null, "thinking_level": "high"}'));
    assert.equal(updated.thinking_level, 'high');
    assert.deepEqual(Object.keys(updated).slice(0, 5),
      ['home', 'config_path', 'config_exists', 'permission', 'thinking_level']);
    assert.deepEqual(JSON.parse(await client.configMcpList()), []);
    await assert.rejects(client.configMcpSave('{}'), { message: /^invalid type: / });
    const saved = JSON.parse(await client.configMcpSave('[{"name": "fs", "command": "fs-server"}]'));
    assert.deepEqual(saved.map((s) => [s.name, s.transport, s.enabled, s.command]), [['fs', 'stdio', true, 'fs-server']]);
    assert.deepEqual(JSON.parse(await client.configMcpList()).map((s) => s.name), ['fs']);
    assert.equal(typeof JSON.parse(await client.configSkillsList('   ')), 'object');
    const skills = JSON.parse(await client.configSkillsUpdate('{"include_builtin": true}'));
    assert.deepEqual(Object.keys(skills), ['include_builtin', 'paths', 'disabled']);
    assert.equal(await client.configSecretDelete('KAVREL_TEST_KEY'), true);
  });
});

test('status and drain: the daemon control members', async () => {
  await withDaemon(async ({ client, pid }) => {
    const status = JSON.parse(await client.status());
    assert.deepEqual(Object.keys(status),
      ['daemon_epoch', 'pid', 'active_turns', 'pending_approvals', 'attached_clients', 'session_count']);
    assert.equal(status.pid, pid);
    assert.equal(status.attached_clients, 1);
    const drained = JSON.parse(await client.drainAndRestart(true));
    assert.deepEqual(Object.keys(drained), ['drained', 'active_turns', 'pending_approvals', 'daemon_epoch']);
    assert.equal(drained.drained, true);
    assert.equal(client.connected, true, 'a drain keeps the bridge connected');
    await waitUntil('the drained daemon to end', () => !alive(pid));
  });
});

test('the exit stop: refused while another app client is attached, else drained in time', async () => {
  await withDaemon(async ({ client, home, pid }) => {
    const other = new KavrelNativeClient();
    await other.connect(home, DAEMON, true, 'other');
    const t0 = Date.now();
    assert.equal(await client.shutdownForAppExit(true), false, 'another app client is attached');
    assert.ok(Date.now() - t0 < 1000);
    assert.equal(client.connected, false, 'disconnected whatever the outcome');
    assert.equal(await client.shutdownForAppExit(), false, 'a second call finds no client');
    assert.equal(alive(pid), true);

    for (let i = 0; JSON.parse(await other.status()).attached_clients > 1 && i < 200; i++) await sleep(10);
    const { session_id: id } = JSON.parse(await other.createSession(home));
    const turn = other.prompt(id, '/await-steer wait').catch((e) => e.message);
    await sleep(100);
    assert.equal(await other.shutdownForAppExit(true), true, 'forced past the running turn');
    assert.equal(await turn, 'daemon connection closed');
    await waitUntil('the daemon to end', () => !alive(pid));

    const report = JSON.parse(await other.stopDaemonForUpdate(`  ${home}  `));
    assert.deepEqual(report, { was_running: false, drained: false, exited: true, active_turns: 0, pending_approvals: 0 });
  });
});

// The daemon's count of app clients once the second one has gone.
async function attachedAfter(client) {
  let attached = 0;
  for (let i = 0; i < 200; i++) {
    attached = JSON.parse(await client.status()).attached_clients;
    if (attached === 1) break;
    await sleep(10);
  }
  return attached;
}

test('a client that goes closes its pipe at once, so the exit stop of the other drains', async () => {
  const cases = [
    ['disconnect', (b) => { b.disconnect(); }],
    ['collection', async () => {
      for (let i = 0; i < 20; i++) {
        globalThis.gc();
        await sleep(10);
      }
    }],
  ];
  assert.equal(typeof globalThis.gc, 'function', 'run with --expose-gc');
  for (const [how, leave] of cases) {
    await withDaemon(async ({ client, home, pid }) => {
      let b = new KavrelNativeClient();
      b.onEvent(() => {});
      await b.connect(home, DAEMON, true, 'other');
      assert.equal(JSON.parse(await client.status()).attached_clients, 2, how);
      // No session-list change follows: nothing but the leaving itself may close the pipe.
      if (how === 'collection') b = null;
      await leave(b);
      assert.equal(await attachedAfter(client), 1, how);
      assert.equal(await client.shutdownForAppExit(), true, how);
      await waitUntil('the daemon to end', () => !alive(pid));
    });
  }
});

test('the exit stops leave a daemon with a running turn alone unless forced', async () => {
  await withDaemon(async ({ client, home, pid }) => {
    const { session_id: id } = JSON.parse(await client.createSession(home));
    const turn = client.prompt(id, '/await-steer wait').catch((e) => e.message);
    await sleep(100);
    assert.equal(client.shutdownForAppExitSync(), false);
    assert.equal(client.connected, false);
    assert.equal(alive(pid), true);
    assert.equal(await turn, 'end_turn');
  });
});

test('the blocking exit stop drains an idle daemon within its limit', async () => {
  await withDaemon(async ({ client, pid }) => {
    const t0 = Date.now();
    assert.equal(client.shutdownForAppExitSync(), true);
    assert.ok(Date.now() - t0 < 600, 'bounded');
    assert.equal(client.connected, false);
    await waitUntil('the daemon to end', () => !alive(pid));
  });
});

test('the update stop drains the running daemon and drops the bridge connection', async () => {
  await withDaemon(async ({ client, home, pid }) => {
    const report = JSON.parse(await client.stopDaemonForUpdate(home, false));
    assert.deepEqual(report, { was_running: true, drained: true, exited: true, active_turns: 0, pending_approvals: 0 });
    assert.equal(client.connected, false);
    await waitUntil('the daemon to end', () => !alive(pid));
  });
});

// Runs a script under node with the addon, and returns its exit code and output.
function runScript(source, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', '--input-type=module', '-e', source], {
      env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, out }); });
  });
}

test('a connected client with a listener and an attached session does not keep the process alive', async () => {
  await withDaemon(async ({ home }) => {
    const r = await runScript(`
      import { KavrelNativeClient } from 'kavrel-wuvm';
      const c = new KavrelNativeClient();
      c.onEvent(() => {});
      await c.connect(${JSON.stringify(home)}, ${JSON.stringify(DAEMON)}, true);
      const { session_id } = JSON.parse(await c.createSession(${JSON.stringify(home)}));
      await c.attachSession(session_id);
      console.log('attached');
    `);
    assert.equal(r.signal, null, r.out);
    assert.equal(r.code, 0, r.out);
    assert.equal(r.out, 'attached\n');
  });
});

test('a dropped client is collected, listeners and connection with it', async () => {
  await withDaemon(async ({ home }) => {
    const r = await runScript(`
      import { KavrelNativeClient } from 'kavrel-wuvm';
      let collected = false;
      const registry = new FinalizationRegistry(() => { collected = true; });
      await (async () => {
        const c = new KavrelNativeClient();
        c.onEvent(() => c.connected);
        await c.connect(${JSON.stringify(home)}, ${JSON.stringify(DAEMON)}, true);
        registry.register(c, 'client');
      })();
      for (let i = 0; i < 50 && !collected; i++) {
        globalThis.gc();
        await new Promise((r) => setTimeout(r, 10));
      }
      console.log(collected ? 'collected' : 'kept');
    `);
    assert.equal(r.out, 'collected\n');
    assert.equal(r.code, 0);
  });
});
