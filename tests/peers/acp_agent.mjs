// A small agent built on the official ACP SDK for the client's tests. A
// prompt streams a thought, text, a plan and a tool call, asks for permission
// and reports the answer; a prompt of "wait" waits for session/cancel, one of
// "steer-me" for session/steer (or session/cancel); "config?" lists the
// config options set on the session since it was last asked; "outcome?"
// tells the answer its last permission request got.
// Flags: --hang-health never answers the health request; --brisel announces
// and serves the maker's extensions (capability block, progress, turn
// summaries, checkpoints, rewind, steering).
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const pending = new Map();
const steers = new Map();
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

app.onRequest(acp.methods.agent.session.new, () => ({ sessionId: `session-${++sessions}` }));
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
    steers.get(params.sessionId)?.(params.text);
    return { accepted: true };
  });
  app.onRequest("session/checkpoints", passthrough, () => ({
    checkpoints: [
      { id: "c1", turn: 1, summary: "edit notes", paths: ["notes.txt"], createdAt: "2026-12-16T04:00:00Z" },
      { checkpointId: "c2", turn: 2 },
      { label: "no id at all" },
    ],
  }));
  app.onRequest("session/rewind", passthrough, ({ params }) =>
    params.checkpointId === "c1" ? { restored: ["notes.txt"], deletedFiles: ["new.txt"], truncatedMessages: 3 }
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
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "waiting" } });
    const steered = await new Promise((resolve) => {
      steers.set(sessionId, resolve);
      pending.set(sessionId, () => resolve(null));
    });
    steers.delete(sessionId);
    pending.delete(sessionId);
    if (steered === null) return { stopReason: "cancelled" };
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: ` steered: ${steered}` } });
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
