// The demo interface: starts kavrel-daemon on its mock engine in a temporary home through
// KavrelNativeClient, creates a session, sends one prompt (the arguments, or "/approve echo
// hello"), prints each streamed event as one line, answers the turn's approval and stops the
// daemon again.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KavrelNativeClient } from 'kavrel-wuvm';

const text = process.argv.slice(2).join(' ') || '/approve echo hello';
const home = mkdtempSync(join(tmpdir(), 'kavrel-app-demo-'));
const client = new KavrelNativeClient();
let turnFinished;
const finished = new Promise((resolve) => { turnFinished = resolve; });

function detail(event) {
  switch (event.type) {
    case 'text_delta': return JSON.stringify(event.delta);
    case 'message_committed': return `${event.message.role}: ${JSON.stringify(event.message.text)}`;
    case 'session_status_changed': return event.status;
    case 'approval_requested': return `${event.approval.tool_name}: ${event.approval.summary}`;
    case 'turn_finished': return event.stop_reason;
    default: return '';
  }
}

client.onEvent((json) => {
  const e = JSON.parse(json);
  if (e.kind === 'sessions_changed') {
    console.log(`session ${e.change}: ${e.session_id}`);
    return;
  }
  const { seq, event } = e.envelope;
  console.log(`${e.kind === 'gap' ? 'gap ' : ''}#${seq} ${event.type} ${detail(event)}`.trimEnd());
  if (event.type === 'turn_finished') turnFinished();
  if (event.type === 'approval_requested') {
    client.respondApproval(e.session_id, event.approval.request_id, 'allow-once')
      .then((answer) => console.log(`answered approval: ${answer}`));
  }
});

let code = 0;
try {
  const handshake = JSON.parse(await client.connect(home, undefined, true, 'kavrel-app-demo'));
  console.log(`connected to kavrel-daemon ${handshake.daemon_version} (engine ${handshake.engine_default})`);
  const session = JSON.parse(await client.createSession(home));
  await client.attachSession(session.session_id);
  console.log(`prompt: ${text}`);
  const stop = await client.prompt(session.session_id, text);
  await finished;  // the reply can overtake the turn's last events
  console.log(`stop reason: ${stop}`);
} catch (e) {
  console.error(`kavrel-app demo: ${e.message}`);
  code = 1;
} finally {
  console.log(`daemon stopped: ${await client.shutdownForAppExit(true)}`);
  rmSync(home, { recursive: true, force: true });
}
process.exitCode = code;
