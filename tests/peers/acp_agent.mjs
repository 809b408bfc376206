// A small agent built on the official ACP SDK for the client's tests. A
// prompt streams a thought, text, a plan and a tool call, asks for permission
// and reports the answer; a prompt of "wait" waits for session/cancel.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const pending = new Map();
let sessions = 0;

const app = acp.agent({ name: "kolu-test-agent" });

app.onRequest(acp.methods.agent.initialize, () => ({
  protocolVersion: acp.PROTOCOL_VERSION,
  agentInfo: { name: "kolu-test-agent", version: "1.0.0" },
  agentCapabilities: {},
  authMethods: [{ id: "token-login", name: "" }, { id: "", name: "Browser" }],
}));

app.onRequest(acp.methods.agent.session.new, () => ({ sessionId: `session-${++sessions}` }));
app.onRequest(acp.methods.agent.session.setMode, () => ({}));
app.onRequest(acp.methods.agent.session.setConfigOption, () => ({ configOptions: [] }));

app.onNotification(acp.methods.agent.session.cancel, ({ params }) => {
  pending.get(params.sessionId)?.();
});

app.onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
  const sessionId = params.sessionId;
  const text = params.prompt.map((b) => b.text ?? "").join("");
  const update = (u) => client.notify(acp.methods.client.session.update, { sessionId, update: u });
  if (text === "wait") {
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "waiting" } });
    await new Promise((resolve) => pending.set(sessionId, resolve));
    pending.delete(sessionId);
    return { stopReason: "cancelled" };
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
  await update({ sessionUpdate: "tool_call_update", toolCallId: "call-1", status: "completed",
    content: [{ type: "content", content: { type: "text", text: outcome } }] });
  await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: ` [${outcome}]` } });
  return { stopReason: "end_turn" };
});

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
