// A real ACP agent on the public SDK, for the worker tests. It chooses its own session ids, as
// standard agents do, and refuses any other. So too its modes ("default", "plan") and its
// thinking-level option ("effort", of category "thought_level"): it refuses any mode or option
// id of its own it did not offer. A prompt streams thinking, text and one tool call;
// "/settings" answers with the mode and effort it runs with; "/ask ..." first asks for
// permission and says what it was told; "/hold ..." waits for session/cancel. Whatever it prints on stderr ends up
// in the daemon's error-stream tail.
import { randomUUID } from "node:crypto";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const sessions = new Map(); // session id -> AbortController of the running prompt, or null
const settings = new Map(); // session id -> { mode, effort }

const MODES = [
  { id: "default", name: "Default", description: "Asks before it changes anything" },
  { id: "plan", name: "Plan", description: "Only reads and plans" },
];
const EFFORTS = ["low", "medium", "high"];

function modeState(mode) {
  return { currentModeId: mode, availableModes: MODES };
}

function configOptions(effort) {
  return [{
    id: "effort", name: "Effort", category: "thought_level", type: "select", currentValue: effort,
    options: EFFORTS.map((value) => ({ value, name: value[0].toUpperCase() + value.slice(1) })),
  }];
}

function settingsOf(sessionId) {
  const found = settings.get(sessionId);
  if (!found) throw acp.RequestError.invalidParams({ sessionId }, "unknown session");
  return found;
}

function cancelled(signal) {
  return new Promise((resolve) => {
    if (signal.aborted) resolve();
    else signal.addEventListener("abort", () => resolve(), { once: true });
  });
}

async function runPrompt({ params, client }) {
  const { sessionId } = params;
  if (!sessions.has(sessionId)) throw acp.RequestError.invalidParams({ sessionId }, "unknown session");
  const turn = new AbortController();
  sessions.set(sessionId, turn);
  const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("");
  const update = (u) => client.notify(acp.methods.client.session.update, { sessionId, update: u });
  try {
    await update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking about it" } });
    let answer = `you said: ${text}`;
    const toolCallId = `call-${randomUUID()}`;
    await update({ sessionUpdate: "tool_call", toolCallId, title: "read_file", kind: "read",
                   status: "pending", rawInput: { path: "README.md" } });
    if (text.startsWith("/ask")) {
      const asked = client.request(acp.methods.client.session.requestPermission, {
        sessionId,
        toolCall: { toolCallId, title: "read_file", rawInput: { path: "README.md" } },
        options: [
          { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
          { optionId: "reject-once", name: "Reject", kind: "reject_once" },
        ],
      });
      const reply = await Promise.race([asked, cancelled(turn.signal).then(() => null)]);
      const outcome = reply?.outcome;
      answer = outcome?.outcome === "selected" ? `permission: ${outcome.optionId}` : "permission: cancelled";
    }
    await update({ sessionUpdate: "tool_call_update", toolCallId, status: "completed",
                   content: [{ type: "content", content: { type: "text", text: "file text" } }] });
    if (text.startsWith("/hold")) await cancelled(turn.signal);
    if (turn.signal.aborted) return { stopReason: "cancelled" };
    if (text.startsWith("/settings")) {
      const { mode, effort } = settingsOf(sessionId);
      answer = `mode ${mode}, effort ${effort}`;
    }
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: answer } });
    return { stopReason: "end_turn" };
  } finally {
    sessions.set(sessionId, null);
  }
}

const app = acp
  .agent({ name: "kavrel-sdk-worker" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false },
  }))
  .onRequest(acp.methods.agent.session.new, () => {
    const sessionId = randomUUID();
    sessions.set(sessionId, null);
    settings.set(sessionId, { mode: "default", effort: "medium" });
    return { sessionId, modes: modeState("default"), configOptions: configOptions("medium") };
  })
  .onRequest(acp.methods.agent.session.setMode, async ({ params, client }) => {
    const current = settingsOf(params.sessionId);
    if (!MODES.some((m) => m.id === params.modeId)) {
      throw acp.RequestError.invalidParams({ modeId: params.modeId }, "unknown mode");
    }
    current.mode = params.modeId;
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId, update: { sessionUpdate: "current_mode_update", currentModeId: current.mode },
    });
    return {};
  })
  .onRequest(acp.methods.agent.session.setConfigOption, ({ params }) => {
    const current = settingsOf(params.sessionId);
    if (params.configId !== "effort" || !EFFORTS.includes(params.value)) {
      throw acp.RequestError.invalidParams({ configId: params.configId, value: params.value }, "unknown option");
    }
    current.effort = params.value;
    return { configOptions: configOptions(current.effort) };
  })
  .onRequest(acp.methods.agent.session.prompt, runPrompt)
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    sessions.get(params.sessionId)?.abort();
  });

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
process.exit(0);
