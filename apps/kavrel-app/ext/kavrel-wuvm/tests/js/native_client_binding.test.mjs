// KavrelNativeClient's member binding: argument conversion and its TypeError texts, the
// receiver check, and what every member does before it is connected.
import test from 'node:test';
import assert from 'node:assert/strict';
import { KavrelNativeClient, DaemonBridge } from 'kavrel-wuvm';

const typeError = (message) => ({ name: 'TypeError', message });
const proto = KavrelNativeClient.prototype;

test('the class has its 62 members besides the constructor, with their arities', () => {
  const c = new KavrelNativeClient();
  const arity = {
    onEvent: 1, connect: 6, connectForceDrain: 6, disconnect: 0, status: 0,
    drainAndRestart: 1, shutdownForAppExit: 1, shutdownForAppExitSync: 0,
    stopDaemonForUpdate: 2, createSessionExt: 6, attachSession: 3, promptWithAttachments: 3,
    steerWithAttachments: 4, askBtw: 4, workspaceCreatePr: 5, handoffOpen: 5, historyPage: 3,
  };
  for (const [name, n] of Object.entries(arity)) assert.equal(c[name].length, n, name);
  const members = Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor');
  // The host adds dispose to every class.
  assert.equal(members.filter((n) => n !== 'dispose').length, 62);
  for (const getter of ['connected', 'daemonEpoch', 'engineDefault']) {
    assert.equal(typeof Object.getOwnPropertyDescriptor(proto, getter).get, 'function');
  }
});

test('a new object is disconnected, with empty texts', () => {
  const c = new KavrelNativeClient();
  assert.equal(c.connected, false);
  assert.equal(c.daemonEpoch, '');
  assert.equal(c.engineDefault, '');
  assert.equal(c.disconnect(), false);
  assert.equal(c.sessionSnapshot('s1'), null);
  assert.equal(c.shutdownForAppExitSync(), false);
});

test('argument conversion never coerces, and names the member and parameter', () => {
  const c = new KavrelNativeClient();
  const cases = [
    // [call, expected message]
    [() => c.connect(undefined, undefined, undefined, undefined, 600.5),
      'KavrelNativeClient.connect: `idleTimeoutSecs`: expected an integer that fits u32, got 600.5'],
    [() => c.connect(null, null, null, null, -1),
      'KavrelNativeClient.connect: `idleTimeoutSecs`: expected an integer that fits u32, got -1'],
    [() => c.connect(5), 'KavrelNativeClient.connect: `home`: expected a string, got 5'],
    [() => c.connectForceDrain(undefined, undefined, 'yes'),
      'KavrelNativeClient.connectForceDrain: `mockEngine`: expected a boolean, got "yes"'],
    [() => c.sessionContext('s', 5),
      'KavrelNativeClient.sessionContext: `count`: expected a string, got 5'],
    [() => c.historyPage('s'),
      'KavrelNativeClient.historyPage: `beforeIndex`: expected a number, got undefined'],
    [() => c.workspaceTrustSet('/p'),
      'KavrelNativeClient.workspaceTrustSet: `trusted`: expected a boolean, got undefined'],
    [() => c.attachSession('s', 'e', 0.5),
      'KavrelNativeClient.attachSession: `afterSeq`: expected an integer that fits u64, got 0.5'],
    [() => c.prompt('s'), 'KavrelNativeClient.prompt: `text`: expected a string, got undefined'],
    [() => c.prompt(null, 'x'), 'KavrelNativeClient.prompt: `sessionId`: expected a string, got null'],
    [() => c.promptWithAttachments('s', 't'),
      'KavrelNativeClient.promptWithAttachments: `attachmentsJson`: expected a string, got undefined'],
    [() => c.workspaceListFiles('/p', undefined, 2 ** 32),
      'KavrelNativeClient.workspaceListFiles: `limit`: expected an integer that fits u32, got 4294967296'],
    [() => c.handoffOpen('/p', 'ide', null, null, NaN),
      'KavrelNativeClient.handoffOpen: `line`: expected an integer that fits u32, got NaN'],
    [() => c.configSkillsList(['x']),
      'KavrelNativeClient.configSkillsList: `cwd`: expected a string, got an array'],
    [() => c.onEvent(5), 'KavrelNativeClient.onEvent: `listener`: expected a function, got 5'],
    [() => c.sessionSnapshot({}),
      'KavrelNativeClient.sessionSnapshot: `sessionId`: expected a string, got an object'],
  ];
  for (const [call, message] of cases) assert.throws(call, typeError(message), message);
});

test('accepted arguments give a Promise; optional ones take undefined, null or nothing', async () => {
  const c = new KavrelNativeClient();
  const calls = [
    () => c.attachSession('s', 'e', 0),
    () => c.attachSession('s'),
    () => c.historyPage('s', 0),
    () => c.listSessionHistory(),
    () => c.listSessionHistory(null, null),
    () => c.prompt('s', 't', 'ignored', 7),
  ];
  for (const call of calls) {
    const p = call();
    assert.ok(p instanceof Promise);
    await assert.rejects(p, { message: 'not connected to kavrel-daemon' });
  }
});

test('a receiver of another class is an illegal invocation naming the member', () => {
  const b = new DaemonBridge();
  const getter = (name) => Object.getOwnPropertyDescriptor(proto, name).get;
  const cases = [
    [() => getter('connected').call(b), 'KavrelNativeClient.connected'],
    [() => getter('daemonEpoch').call({}), 'KavrelNativeClient.daemonEpoch'],
    [() => proto.disconnect.call(b), 'KavrelNativeClient.disconnect'],
    [() => proto.prompt.call(b, 's', 't'), 'KavrelNativeClient.prompt'],
    [() => proto.status.call(undefined), 'KavrelNativeClient.status'],
    [() => proto.shutdownForAppExitSync.call(b), 'KavrelNativeClient.shutdownForAppExitSync'],
    [() => proto.onEvent.call(b, () => {}), 'KavrelNativeClient.onEvent'],
  ];
  for (const [call, member] of cases) {
    assert.throws(call, typeError(`${member}: Illegal invocation: not a KavrelNativeClient`));
  }
  // A plain member reports a bad argument before a bad receiver; a Promise member the receiver.
  assert.throws(() => proto.onEvent.call(b, 5),
    typeError('KavrelNativeClient.onEvent: `listener`: expected a function, got 5'));
  assert.throws(() => proto.prompt.call(b, 5),
    typeError('KavrelNativeClient.prompt: Illegal invocation: not a KavrelNativeClient'));
});

test('every Promise member rejects while disconnected, before its JSON text is read', async () => {
  const c = new KavrelNativeClient();
  const calls = {
    status: [], drainAndRestart: [true], setPermissionMode: ['s', 'm'], setThinkingLevel: ['s', 'l'],
    listSessions: [], listSessionHistory: ['/x', 3], loadSession: ['s'], createSession: ['/x'],
    createSessionExt: ['/x'], attachSession: ['s'], prompt: ['s', 't'],
    promptWithAttachments: ['s', 't', '[{'], cancel: ['s'], steer: ['s', 'i', 't'],
    steerWithAttachments: ['s', 'i', 't', 'nope'], askBtw: ['s', 'b', 't', '{'],
    respondApproval: ['s', 'r', 'd'], workspaceRegister: ['/x'], workspaceList: [],
    workspaceRemove: ['/x'], workspaceTrustStatus: ['/x'], workspaceTrustSet: ['/x', true],
    workspaceGitStatus: ['/x'], workspaceGitDiff: ['/x'], workspaceWorktreeList: ['/x'],
    workspaceWorktreeCreate: ['/x', '/y', 'b'], workspaceWorktreeRemove: ['/x', '/y'],
    historyPage: ['s', 1], closeSession: ['s'], deleteSession: ['s'], compactSession: ['s'],
    sessionContext: ['s'], cancelBtw: ['s'], setModel: ['s', 'm'], workspaceStage: ['/x', ''],
    workspaceUnstage: ['/x', '['], workspaceRevert: ['/x', '{}'], workspaceCommit: ['/x', 'm'],
    workspacePush: ['/x'], workspaceCreatePr: ['/x', 't'], workspaceWorktreeMerge: ['/x', 'b'],
    workspaceListFiles: ['/x'], configGet: [], configUpdate: [''], configSecretSet: ['K', 'v'],
    configSecretDelete: ['K'], configMcpList: [], configMcpSave: ['x'], configSkillsList: [],
    configSkillsUpdate: ['[1]'], handoffOpen: ['/x', 'finder'],
  };
  for (const [name, args] of Object.entries(calls)) {
    await assert.rejects(c[name](...args), { name: 'Error', message: 'not connected to kavrel-daemon' }, name);
  }
  assert.equal(await c.shutdownForAppExit(), false);
  assert.equal(await c.shutdownForAppExit(true), false);
});

test('a disposed object throws the disposed error; its Promise members still return a Promise', async () => {
  const c = new KavrelNativeClient();
  c.dispose();
  assert.throws(() => c.connected, typeError('KavrelNativeClient is disposed'));
  assert.throws(() => c.disconnect(), typeError('KavrelNativeClient is disposed'));
  await assert.rejects(c.status(), { message: 'KavrelNativeClient is disposed' });
});

test('a failing connect names what is missing; the object stays disconnected', async () => {
  const c = new KavrelNativeClient();
  await assert.rejects(c.connect('/nonexistent-home-for-kavrel', '/nonexistent/kavrel-daemon', true),
    { message: /^failed to spawn kavrel-daemon: / });
  assert.equal(c.connected, false);
});

test('every object shares one bridge runtime of two threads named kavrel-wuvm-ipc', async () => {
  const { readdirSync, readFileSync } = await import('node:fs');
  const named = () => readdirSync('/proc/self/task')
    .filter((t) => readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim() === 'kavrel-wuvm-ipc').length;
  for (const c of [new KavrelNativeClient(), new KavrelNativeClient()]) {
    // Needs no connection: it only probes the home's lock, on the runtime.
    const report = JSON.parse(await c.stopDaemonForUpdate('/nonexistent/kavrel-home', true));
    assert.equal(report.was_running, false);
  }
  assert.equal(named(), 2);
});
