// Shared by the KavrelNativeClient suites: a real kavrel-daemon on the mock engine in a
// temporary home, a client connected to it, and its listener's events.
import { mkdtempSync, rmSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KavrelNativeClient } from 'kavrel-wuvm';

export const DAEMON = process.env.KAVREL_DAEMON_BIN;

export function tempDir(prefix) {
  return realpathSync(mkdtempSync(join(tmpdir(), prefix)));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export async function waitUntil(what, check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

// Starts a daemon for a new home through connect; end() stops it for sure.
export async function withDaemon(body, { clientName = 'kavrel-test' } = {}) {
  const home = tempDir('kavrel-nc-home-');
  const client = new KavrelNativeClient();
  const events = [];
  client.onEvent((text) => events.push(JSON.parse(text)));
  let pid = 0;
  try {
    const handshake = JSON.parse(await client.connect(home, DAEMON, true, clientName, 60));
    pid = JSON.parse(await client.status()).pid;
    const turnEvents = (sessionId) =>
      events.filter((e) => e.kind !== 'sessions_changed' && e.session_id === sessionId);
    const eventOf = (sessionId, type) =>
      waitUntil(type, () => turnEvents(sessionId).find((e) => e.envelope.event.type === type));
    return await body({ client, home, events, handshake, pid, turnEvents, eventOf });
  } finally {
    client.disconnect();
    // The update stop drains the home's daemon and waits for its lock to be free.
    await new KavrelNativeClient().stopDaemonForUpdate(home, true).catch(() => {});
    if (pid && alive(pid)) process.kill(pid, 'SIGKILL');
    if (pid) await waitUntil('the daemon to end', () => !alive(pid));
    rmSync(home, { recursive: true, force: true });
  }
}

export { alive };
