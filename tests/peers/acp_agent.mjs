// A small agent built on the official ACP SDK for the client's tests. A
// prompt streams a thought, text, a plan and a tool call, asks for permission
// and reports the answer; a prompt of "wait" waits for session/cancel, one of
// "steer-me" for session/steer (or session/cancel); "config?" lists the
// config options set on the session since it was last asked; "outcome?"
// tells the answer its last permission request got; a line "edit a.txt b.txt"
// rewrites those files in the session's folder without asking, and with
// --brisel records a checkpoint holding their earlier content, which
// session/rewind puts back on disk (and leaves a run receipt).
// Flags: --hang-health never answers the health request; --brisel announces
// and serves the maker's extensions (capability block, progress, turn
// summaries, checkpoints, rewind, steering).
import fs from "node:fs";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const pending = new Map();
const steers = new Map();
// Guidance that came before its session's prompt began to wait for it: the prompt takes it at once.
const earlySteers = new Map();
let sessions = 0;
const hangHealth = process.argv.includes("--hang-health");
const brisel = process.argv.includes("--brisel");
const passthrough = (p) => p ?? {};

const app = acp.agent({ name: "kolu-test-agent" });

app.onRequest(acp.methods.agent.initialize, () => ({
  protocolVersion: acp.PROTOCOL_VERSION,
  agentInfo: { name: "kolu-test-agent", version: "1.0.0" },
  agentCapabilities: brisel
    ? {
        loadSession: true,
        promptCapabilities: { image: true },
        _meta: {
          briselProgressNotification: " _brisel/progress ",
          briselTurnSummary: true,
          briselSteer: true,
          briselRewind: true,
          briselWarmPool: { maxSessions: 4 },
          maxConcurrentPrompts: 2,
          healthMethod: "_brisel/health",
        },
      }
    : {},
  authMethods: [{ id: "token-login", name: "" }, { id: "", name: "Browser" }],
}));

const sessionCwd = new Map();
app.onRequest(acp.methods.agent.session.new, ({ params }) => {
  const sessionId = `session-${++sessions}`;
  sessionCwd.set(sessionId, params?.cwd || process.cwd());
  return { sessionId };
});

// The edit turns of each session, oldest first: { id, turn, label, createdAt, files: [{ path, before }] },
// before being null for a file the turn created.
const recorded = new Map();
const turns = new Map();

// A path inside the session's folder, or an error for one that leads out of it.
function insideCwd(sessionId, file) {
  const cwd = path.resolve(sessionCwd.get(sessionId) ?? process.cwd());
  const full = path.resolve(cwd, file);
  if (full !== cwd && !full.startsWith(cwd + path.sep)) {
    throw new acp.RequestError(-32602, `${file} is outside the session's folder`);
  }
  return full;
}

function editFiles(sessionId, files) {
  const fulls = files.map((file) => insideCwd(sessionId, file));  // all refused before any is written
  const turn = (turns.get(sessionId) ?? 0) + 1;
  turns.set(sessionId, turn);
  const saved = [];
  for (const [i, file] of files.entries()) {
    const full = fulls[i];
    const before = fs.existsSync(full) ? fs.readFileSync(full, "utf8") : null;
    saved.push({ path: file, before });
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, `edited in turn ${turn}: ${file}\n`);
  }
  if (brisel) {
    const list = recorded.get(sessionId) ?? [];
    list.push({ id: `${sessionId}-turn-${turn}`, turn, label: `edit ${files.join(" ")}`,
      createdAt: new Date().toISOString(), files: saved });
    recorded.set(sessionId, list);
    const runId = `${sessionId}-run-${turn}`;
    const runs = path.join(path.resolve(sessionCwd.get(sessionId) ?? process.cwd()), ".brisel", "runs");
    fs.mkdirSync(path.join(runs, runId), { recursive: true });
    fs.writeFileSync(path.join(runs, runId, "receipt.json"),
      JSON.stringify({ runId, verdict: "ready", filesChanged: files }));
    fs.writeFileSync(path.join(runs, "latest.json"), JSON.stringify({ runId }));
  }
  return turn;
}

// Undoes the checkpoint's turn and every later one, newest first.
function rewindTo(sessionId, checkpointId, dryRun) {
  const list = recorded.get(sessionId) ?? [];
  const at = list.findIndex((c) => c.id === checkpointId);
  if (at < 0) throw new acp.RequestError(-32602, `unknown checkpoint ${checkpointId}`);
  const restored = new Set();
  const deleted = new Set();
  for (const cp of list.slice(at).reverse()) {
    for (const f of cp.files) {
      const full = insideCwd(sessionId, f.path);
      if (f.before === null) {
        restored.delete(f.path);
        deleted.add(f.path);
        if (!dryRun) fs.rmSync(full, { force: true });
      } else {
        deleted.delete(f.path);
        restored.add(f.path);
        if (!dryRun) fs.writeFileSync(full, f.before);
      }
    }
  }
  if (!dryRun) list.splice(at);
  return { checkpointId, dryRun, restoredFiles: [...restored], deletedFiles: [...deleted], truncatedMessages: 0 };
}
app.onRequest(acp.methods.agent.session.setMode, () => ({}));
const configCalls = new Map();
const outcomes = new Map();
app.onRequest(acp.methods.agent.session.setConfigOption, ({ params }) => {
  const calls = configCalls.get(params.sessionId) ?? [];
  calls.push(`${params.configId}=${params.value}`);
  configCalls.set(params.sessionId, calls);
  return { configOptions: [] };
});

app.onNotification(acp.methods.agent.session.cancel, ({ params }) => {
  pending.get(params.sessionId)?.();
});

app.onRequest("_brisel/health", passthrough, () =>
  hangHealth ? new Promise(() => {}) : { status: "ok", pid: process.pid });

if (brisel) {
  app.onRequest("session/steer", passthrough, ({ params }) => {
    const waiting = steers.get(params.sessionId);
    if (waiting) waiting(params.text);
    else earlySteers.set(params.sessionId, params.text);
    return { accepted: true };
  });
  // A session with edit turns lists their checkpoints; any other one gets a fixed list.
  app.onRequest("session/checkpoints", passthrough, ({ params }) => {
    const list = recorded.get(params.sessionId);
    if (list) {
      return { checkpoints: list.map((c) =>
        ({ id: c.id, turn: c.turn, label: c.label, files: c.files.map((f) => f.path), createdAt: c.createdAt })) };
    }
    return {
      checkpoints: [
        { id: "c1", turn: 1, summary: "edit notes", paths: ["notes.txt"], createdAt: "2026-12-16T04:00:00Z" },
        { checkpointId: "c2", turn: 2 },
        { label: "no id at all" },
      ],
    };
  });
  app.onRequest("session/rewind", passthrough, ({ params }) =>
    recorded.has(params.sessionId) ? rewindTo(params.sessionId, params.checkpointId, params.dryRun === true)
      : params.checkpointId === "c1" ? { restored: ["notes.txt"], deletedFiles: ["new.txt"], truncatedMessages: 3 }
      : { checkpointId: params.checkpointId, dryRun: !params.dryRun });
}

app.onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
  const sessionId = params.sessionId;
  const text = params.prompt.map((b) => b.text ?? "").join("");
  const update = (u) => client.notify(acp.methods.client.session.update, { sessionId, update: u });
  if (text === "config?") {
    // The config options set on this session since the last question, in arrival order.
    const calls = configCalls.get(sessionId) ?? [];
    configCalls.delete(sessionId);
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: `[${calls.join(",")}]` } });
    return { stopReason: "end_turn" };
  }
  if (text === "outcome?") {
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: outcomes.get(sessionId) ?? "none" } });
    return { stopReason: "end_turn" };
  }
  if (text === "steer-me") {
    const steer = new Promise((resolve) => {
      if (earlySteers.has(sessionId)) {
        resolve(earlySteers.get(sessionId));
        earlySteers.delete(sessionId);
        return;
      }
      steers.set(sessionId, resolve);
      pending.set(sessionId, () => resolve(null));
    });
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "waiting" } });
    const steered = await steer;
    steers.delete(sessionId);
    pending.delete(sessionId);
    if (steered === null) return { stopReason: "cancelled" };
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: ` steered: ${steered}` } });
    return { stopReason: "end_turn" };
  }
  const edit = /^edit (.+)$/m.exec(text);
  if (edit) {
    const files = edit[1].split(/\s+/).filter(Boolean);
    const turn = editFiles(sessionId, files);
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: `edited ${files.join(", ")}` } });
    if (brisel) {
      return { stopReason: "end_turn",
        _meta: { briselTurnSummary: { verdict: "ready", filesChanged: files, runId: `${sessionId}-run-${turn}` } } };
    }
    return { stopReason: "end_turn" };
  }
  if (text === "wait") {
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "waiting" } });
    await new Promise((resolve) => pending.set(sessionId, resolve));
    pending.delete(sessionId);
    return { stopReason: "cancelled" };
  }
  if (brisel) {
    await client.notify("_brisel/progress", {
      sessionId, seq: 1, event: { type: "phase" },
      snapshot: { phase: "working", liveness: "active", turn: 1, activeTools: [{ title: "Read" }, "grep", 3],
        inputTokens: 0, usage: { inputTokens: 12 }, outputTokens: 5 },
    });
  }
  await update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking it over" } });
  await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Hello " } });
  await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: `you said: ${text}` } });
  await update({
    sessionUpdate: "plan",
    entries: [
      { content: "Read the file", priority: "high", status: "in_progress" },
      { content: "Answer", priority: "medium", status: "pending" },
    ],
  });
  await update({ sessionUpdate: "tool_call", toolCallId: "call-1", title: "Read notes.txt", kind: "read",
    status: "pending", rawInput: { path: "notes.txt" } });
  const answer = await client.request(acp.methods.client.session.requestPermission, {
    sessionId,
    toolCall: { toolCallId: "call-1", title: "Read notes.txt", kind: "read", rawInput: { path: "notes.txt" } },
    options: [
      { optionId: "no-way", name: "Disallow", kind: "reject_once" },
      { optionId: "yes-once", name: "Allow once", kind: "allow_once" },
      { optionId: "yes-always", name: "Always allow", kind: "allow_always" },
      { optionId: "never", name: "Never", kind: "reject_always" },
    ],
  });
  const outcome = answer.outcome.outcome === "selected" ? `selected:${answer.outcome.optionId}` : "cancelled";
  outcomes.set(sessionId, outcome);
  await update({ sessionUpdate: "tool_call_update", toolCallId: "call-1", status: "completed",
    content: [{ type: "content", content: { type: "text", text: outcome } }] });
  await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: ` [${outcome}]` } });
  if (brisel) {
    return { stopReason: "end_turn",
      _meta: { briselTurnSummary: { verdict: " ", ttfbMs: 42, filesChanged: ["a", "b"], runId: ` run-${params._meta?.task?.id ?? sessionId} ` } } };
  }
  return { stopReason: "end_turn" };
});

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
