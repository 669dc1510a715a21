// Checks AHP documents against the protocol's JSON Schema (draft 2020-12).
//
//   node check.mjs <schema.json>   < documents
//
// Input: one document a line, {"def": "<definition name>", "doc": <the JSON to check>}.
// Output: one line per input line, in order: "ok", or "error\t" followed by the schema's
// complaints on that line. The schema is compiled once per definition, so one run checks many
// documents quickly.
//
// The host differs from the schema where the reference page (README.md beside the schema)
// says the Parts hold; those differences are allowed here, the rest is checked as written.
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import Ajv2020 from "ajv/dist/2020.js";

const schema = JSON.parse(readFileSync(process.argv[2], "utf8"));

// Members the schema requires and the host never reads: a client may leave them out, and the
// host echoes a client's action as it came. A client's cancel carries no duration either (the
// host measures the turn itself).
const notRequired = {
  ChatTurnStartedAction: ["startedAt"],
  ChatTurnCancelledAction: ["duration"],
  ChatToolCallApprovedAction: ["confirmed"],
  ChatToolCallDeniedAction: ["reason"],
  ChatPendingMessageSetAction: ["kind"],
  ChatPendingMessageRemovedAction: ["kind"],
  SessionActiveClient: ["tools"],
};
for (const [def, members] of Object.entries(notRequired)) {
  const d = schema.$defs[def];
  if (d && d.required) d.required = d.required.filter((m) => !members.includes(m));
}
// Without those members an approval and a denial tell apart by "approved" alone.
schema.$defs.ChatToolCallApprovedAction.properties.approved = { const: true };
schema.$defs.ChatToolCallDeniedAction.properties.approved = { const: false };
// The extract's action list predates the host's "terminal/commandFinished": the protocol's own
// definition of it, as its schema has it at the extract's commit, until the extract lists it.
if (!schema.$defs.TerminalCommandFinishedAction) {
  schema.$defs.TerminalCommandFinishedAction = {
    type: "object",
    properties: {
      type: { const: "terminal/commandFinished" },
      commandId: { type: "string" },
      exitCode: { type: "number" },
      durationMs: { type: "number" },
    },
    required: ["type", "commandId"],
  };
  schema.$defs.StateAction.oneOf.push({ $ref: "#/$defs/TerminalCommandFinishedAction" });
}
// A summary without changed files says so with null.
const summary = schema.$defs.SessionSummary;
if (summary && summary.properties && summary.properties.changes) {
  summary.properties.changes = { anyOf: [summary.properties.changes, { type: "null" }] };
}
// An "Invalid action" rejection echoes the action as received, whatever the client sent (null
// when it was missing): the client's own input, not a form of the host.
const envelope = schema.$defs.ActionEnvelope;
if (envelope) {
  envelope.if = {
    required: ["rejectionReason"],
    properties: { rejectionReason: { const: "Invalid action" } },
  };
  envelope.then = { properties: { action: true } };
  envelope.else = { properties: { action: { $ref: "#/$defs/StateAction" } } };
  envelope.properties.action = true;
}
const ajv = new Ajv2020({ allErrors: true, strict: false });
ajv.addSchema(schema, "ahp");
const compiled = new Map();

function validator(def) {
  if (!compiled.has(def)) {
    if (!schema.$defs || !(def in schema.$defs)) return null;
    compiled.set(def, ajv.compile({ $ref: `ahp#/$defs/${def}` }));
  }
  return compiled.get(def);
}

// A union's complaints about every branch bury the one that matters: for a document with a
// "type", name the complaints of the branches of that type.
function focused(def, doc) {
  if (def === "ActionEnvelope" && doc && typeof doc === "object" && doc.action &&
      doc.rejectionReason !== "Invalid action") {
    const inner = focused("StateAction", doc.action);
    return inner && `/action ${inner}`;
  }
  const union = schema.$defs[def].oneOf;
  if (!union || doc === null || typeof doc !== "object" || typeof doc.type !== "string") return null;
  const complaints = [];
  const visit = (branches) => {
    for (const b of branches) {
      const name = b.$ref && b.$ref.split("/").pop();
      const target = name && schema.$defs[name];
      if (!target) continue;
      if (target.oneOf) {
        visit(target.oneOf);
      } else if (target.properties && target.properties.type &&
                 target.properties.type.const === doc.type) {
        const check = validator(name);
        if (!check(doc)) complaints.push(`${name}: ${describe(check.errors)}`);
      }
    }
  };
  visit(union);
  return complaints.length ? complaints.join(" | ") : null;
}

function describe(errors) {
  return errors.map((e) => `${e.instancePath || "/"} ${e.message}` +
    (e.params && Object.keys(e.params).length ? ` ${JSON.stringify(e.params)}` : "")).join("; ");
}

const out = [];
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line.trim() === "") continue;
  let item;
  try {
    item = JSON.parse(line);
  } catch (e) {
    out.push(`error\tunreadable input line: ${e.message}`);
    continue;
  }
  const check = validator(item.def);
  if (!check) {
    out.push(`error\tthe schema has no definition ${item.def}`);
  } else if (check(item.doc)) {
    out.push("ok");
  } else {
    const errors = check.errors;
    out.push(`error\t${focused(item.def, item.doc) ?? describe(errors)}`);
  }
}
process.stdout.write(out.map((l) => l + "\n").join(""));
