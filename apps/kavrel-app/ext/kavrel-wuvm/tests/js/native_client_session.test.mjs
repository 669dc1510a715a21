// KavrelNativeClient against a real kavrel-daemon on the mock engine: connect, sessions,
// attach and the events that reach listeners, turns, approvals, steering and cancelling.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { KavrelNativeClient } from 'kavrel-wuvm';
import { withDaemon, waitUntil, sleep, tempDir, DAEMON } from './native_client_support.mjs';

test('connect stores the handshake; disconnect drops it and keeps the listeners', async () => {
  await withDaemon(async ({ client, handshake, home, events }) => {
    assert.deepEqual(Object.keys(handshake),
      ['daemon_epoch', 'daemon_version', 'protocol_version', 'compatible', 'engine_default', 'client_scope']);
    assert.equal(handshake.engine_default, 'mock');
    assert.equal(client.connected, true);
    assert.equal(client.daemonEpoch, handshake.daemon_epoch);
    assert.equal(client.engineDefault, 'mock');

    assert.equal(client.disconnect(), true);
    assert.equal(client.connected, false);
    assert.equal(client.daemonEpoch, '');
    assert.equal(client.disconnect(), false);
    await assert.rejects(client.listSessions(), { message: 'not connected to kavrel-daemon' });

    // The same daemon again: blanks around the home are trimmed.
    const again = JSON.parse(await client.connect(`  ${home} `, DAEMON, true));
    assert.equal(again.daemon_epoch, handshake.daemon_epoch);
    const created = JSON.parse(await client.createSession(home));
    const change = await waitUntil('sessions_changed',
      () => events.find((e) => e.kind === 'sessions_changed' && e.session_id === created.session_id));
    assert.deepEqual(change, { kind: 'sessions_changed', session_id: created.session_id, change: 'added' });
  });
});

test('a turn streams its events to every listener in order, each with the snapshot', async () => {
  await withDaemon(async ({ client, home, turnEvents }) => {
    const twice = [];
    const counter = (text) => twice.push(JSON.parse(text).kind);
    client.onEvent(counter);
    client.onEvent(counter);
    client.onEvent(() => { throw new Error('a listener that throws stops nothing'); });
    const texts = [];
    client.onEvent((text) => texts.push(text));

    const created = JSON.parse(await client.createSession(home));
    assert.deepEqual(Object.keys(created), ['session_id', 'daemon_epoch', 'engine']);
    const id = created.session_id;
    assert.equal(client.sessionSnapshot(id), null);  // not attached yet

    const attached = JSON.parse(await client.attachSession(id, 'some-epoch', 7));
    assert.deepEqual(Object.keys(attached), ['attach', 'snapshot']);
    assert.equal(attached.attach.current_epoch, created.daemon_epoch);
    assert.equal(attached.snapshot.session_meta.session_id, id);

    assert.equal(await client.prompt(id, 'hello'), 'end_turn');
    const events = await waitUntil('the turn', () => {
      const got = turnEvents(id);
      return got.some((e) => e.envelope.event.type === 'turn_finished') && got;
    });
    const seqs = events.map((e) => e.envelope.seq);
    assert.deepEqual(seqs, seqs.map((_, i) => seqs[0] + i), 'in order, none missing');
    for (const e of events) {
      assert.equal(e.kind, 'event');
      assert.deepEqual(Object.keys(e), ['kind', 'session_id', 'envelope', 'snapshot']);
      assert.equal(e.snapshot.snapshot_seq, e.envelope.seq);
    }
    const last = events.at(-1);
    assert.deepEqual(last.snapshot.committed_messages.map((m) => m.role), ['user', 'assistant']);
    assert.equal(twice.length, 2 * (events.length + 1), 'each listener entry once per text');

    // The synchronous snapshot is the last event's, to the byte; the attach result, written
    // from the snapshot record rather than the cache's kept texts, shows the same bytes.
    assert.deepEqual(JSON.parse(client.sessionSnapshot(id)), last.snapshot);
    const lastText = texts.findLast((t) => JSON.parse(t).kind === 'event');
    assert.ok(lastText.endsWith(`,"snapshot":${client.sessionSnapshot(id)}}`));
    const reattached = await client.attachSession(id);
    assert.ok(reattached.endsWith(`,"snapshot":${client.sessionSnapshot(id)}}`));

    // Resuming from the bridge's own cache replays nothing and needs no reload.
    const resumed = JSON.parse(await client.attachSession(id, last.envelope.daemon_epoch, last.envelope.seq));
    assert.equal(resumed.attach.gap, false);
    assert.deepEqual(resumed.attach.events ?? [], []);
    const before = turnEvents(id).length;
    assert.equal(await client.prompt(id, 'again'), 'end_turn');
    await waitUntil('the second turn', () =>
      turnEvents(id).slice(before).some((e) => e.envelope.event.type === 'turn_finished'));
    const second = turnEvents(id).slice(before).map((e) => e.envelope.seq);
    assert.equal(new Set(second).size, second.length, 'two attaches deliver each envelope once');

    // Closing forgets the session: no snapshot, its pump delivers nothing more.
    assert.equal(await client.closeSession(id), true);
    assert.equal(client.sessionSnapshot(id), null);
    const history = JSON.parse(await client.listSessionHistory(`  ${home}  `, 10));
    assert.ok(Array.isArray(history));  // mock sessions keep no transcript on disk
    const loaded = JSON.parse(await client.loadSession(id, home));
    assert.deepEqual(Object.keys(loaded), ['session_id', 'daemon_epoch', 'engine', 'cwd', 'already_open']);
    const page = JSON.parse(await client.historyPage(id, 10));
    assert.deepEqual(Object.keys(page), ['messages', 'start_index', 'has_more', 'total_messages']);
    assert.equal(typeof page.total_messages, 'number');
    assert.equal(await client.deleteSession(id), true);
    assert.deepEqual(JSON.parse(await client.listSessions()), []);
  });
});

test('an approval reaches the listener and is answered; the turn then ends', async () => {
  await withDaemon(async ({ client, home, eventOf }) => {
    const { session_id: id } = JSON.parse(await client.createSession(home));
    await client.attachSession(id);
    const turn = client.prompt(id, '/approve ls -la');
    const asked = await eventOf(id, 'approval_requested');
    const requestId = asked.envelope.event.approval.request_id;
    assert.ok(asked.snapshot.pending_approvals.some((a) => a.request_id === requestId));
    const answer = JSON.parse(await client.respondApproval(id, requestId, 'allow-once'));
    assert.deepEqual(answer, { claimed: true, request_id: requestId, decision: 'allow-once' });
    assert.equal(await turn, 'end_turn');
    // An answer to an approval already settled is not claimed.
    assert.equal(JSON.parse(await client.respondApproval(id, requestId, 'allow-once')).claimed, false);
  });
});

test('steering, side questions and settings while a turn waits; cancel ends it', async () => {
  await withDaemon(async ({ client, home, eventOf }) => {
    const { session_id: id } = JSON.parse(await client.createSession(home));
    await client.attachSession(id);
    const turn = client.prompt(id, '/await-steer step');
    await eventOf(id, 'turn_started').catch(() => {});
    const steered = JSON.parse(await client.steerWithAttachments(id, 'st-1', 'go left', '  '));
    assert.equal(steered.steer_id, 'st-1');
    assert.deepEqual(Object.keys(steered).slice(0, 2), ['queued', 'steer_id']);
    await assert.rejects(client.steerWithAttachments(id, 'st-2', 'x', '[{"mime_type":"image/png"}]'),
      { message: 'missing field `data` at line 1 column 26' });
    await assert.rejects(client.promptWithAttachments(id, 'x', '[] x'),
      { message: 'trailing characters at line 1 column 4' });
    await assert.rejects(client.askBtw(id, 'b1', 'why?', '{}'), { message: /^invalid type: / });
    assert.equal(await turn, 'end_turn');

    const slow = client.prompt(id, '/slow one two three four five six seven eight');
    await sleep(50);
    assert.equal(await client.cancel(id), true);
    assert.equal(await slow, 'cancelled');

    assert.equal(await client.setPermissionMode(id, 'auto'), 'auto');
    await assert.rejects(client.setPermissionMode(id, 'bogus'),
      { message: '[code=-32602 reason=rpc_error] unknown permission mode: bogus' });
    assert.equal(typeof await client.setThinkingLevel(id, 'high'), 'string');
    assert.equal(typeof JSON.parse(await client.sessionContext(id)), 'object');
    assert.equal(typeof await client.cancelBtw(id), 'boolean');
    await assert.rejects(client.prompt('no-such-session', 'x'), { message: /^\[code=-?\d+ reason=\w+\] / });
  });
});

test('a daemon that goes away fails the waiting prompt with the closed-connection text', async () => {
  await withDaemon(async ({ client, home, pid }) => {
    const { session_id: id } = JSON.parse(await client.createSession(home));
    const turn = client.prompt(id, '/await-steer wait');
    await sleep(100);
    process.kill(pid, 'SIGKILL');
    await assert.rejects(turn, { message: 'daemon connection closed' });
    await assert.rejects(client.status(), { message: /daemon connection closed/ });
    // A restarted daemon takes the object back.
    const again = JSON.parse(await client.connect(home, DAEMON, true));
    assert.notEqual(again.daemon_epoch, '');
    assert.equal(client.daemonEpoch, again.daemon_epoch);
    const status = JSON.parse(await client.status());
    assert.notEqual(status.pid, pid);
    await new KavrelNativeClient().stopDaemonForUpdate(home, true);
  });
});

// A scripted daemon in a process of its own: its record names it and its pipe; it answers the
// handshake with bytes that are not UTF-8 and says when the client has closed the pipe.
const BAD_UTF8_DAEMON = `
import json, os, socket, sys
home, name = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\\0" + name)
s.listen(1)
record = {"pid": os.getpid(), "daemon_epoch": "e", "daemon_version": "1.7.0",
          "protocol_version": "0.2.0", "ipc_endpoint": "@" + name, "ws_port": 0, "started_at_ms": 0}
os.makedirs(os.path.join(home, "daemon"), exist_ok=True)
open(os.path.join(home, "daemon", "daemon.token"), "w").write("tok")
open(os.path.join(home, "daemon", "daemon.json"), "w").write(json.dumps(record))
print("ready", flush=True)
c, _ = s.accept()
c.recv(65536)
c.sendall(b"\\xff\\xfe not json\\n")
while c.recv(65536):
    pass
print("closed", flush=True)
`;

test('a handshake answer that is not UTF-8 fails connect and closes the pipe', { timeout: 20000 }, async () => {
  const home = tempDir('kavrel-nc-home-');
  const daemon = spawn('/usr/bin/python3', ['-c', BAD_UTF8_DAEMON, home, `kavrel-nc-bad-utf8-${process.pid}`],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  const says = (word) => waitUntil(word, () => said.includes(word), 10000);
  daemon.stdout.on('data', (d) => { said += d; });
  try {
    await says('ready');
    // The answer counts as no daemon, and the one to start instead does not exist.
    const missing = join(home, 'no-such-daemon');
    await assert.rejects(new KavrelNativeClient().connect(home, missing, true),
      { message: new RegExp(`^failed to spawn kavrel-daemon: ${missing}: `) });
    await says('closed');
  } finally {
    daemon.kill();
    rmSync(home, { recursive: true, force: true });
  }
});

test('connecting again replaces the connection; each session-list change reaches listeners once', async () => {
  await withDaemon(async ({ client, home, events }) => {
    const first = client.daemonEpoch;
    await client.connect(home, DAEMON, true);
    assert.equal(client.daemonEpoch, first, 'the same daemon');
    const { session_id: id } = JSON.parse(await client.createSession(home));
    await waitUntil('the change', () => events.some((e) => e.session_id === id && e.kind === 'sessions_changed'));
    await sleep(100);
    assert.equal(events.filter((e) => e.kind === 'sessions_changed' && e.session_id === id).length, 1);
    // The first connection closed with its pump at that notification: only one is attached.
    let attached = 0;
    for (let i = 0; i < 100; i++) {
      attached = JSON.parse(await client.status()).attached_clients;
      if (attached === 1) break;
      await sleep(10);
    }
    assert.equal(attached, 1);
  });
});
