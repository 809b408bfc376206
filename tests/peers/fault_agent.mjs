// A misbehaving ACP agent for the client's fault tests, chosen by argv[2]:
// "silent" never answers; "flood" sends garbage and thousands of updates
// before answering a prompt; "huge" answers a prompt with a 10 MiB line;
// "exit" dies mid-prompt; "stderr" writes to standard error and answers.
import * as readline from "node:readline";

const mode = process.argv[2] ?? "silent";
const send = (msg) => process.stdout.write(JSON.stringify(msg) + "\n");
const rl = readline.createInterface({ input: process.stdin });

rl.on("line", (line) => {
  if (mode === "silent") return;
  let msg;
  try { msg = JSON.parse(line); } catch { return; }
  if (msg.method === "initialize") {
    if (mode === "stderr") process.stderr.write("warning: something noisy\n");
    send({ jsonrpc: "2.0", id: msg.id, result: { protocolVersion: 1, agentInfo: { name: "fault" } } });
  } else if (msg.method === "session/new") {
    send({ jsonrpc: "2.0", id: msg.id, result: { sessionId: "f1" } });
  } else if (msg.method === "session/prompt") {
    const chunk = (text) => send({ jsonrpc: "2.0", method: "session/update",
      params: { sessionId: "f1", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } } });
    if (mode === "flood") {
      process.stdout.write("garbage line\n{\"id\":\n[1,2,3]\n\n");
      for (let i = 0; i < 5000; i++) chunk("x");
      chunk("end");
      send({ jsonrpc: "2.0", id: msg.id, result: { stopReason: "end_turn" } });
    } else if (mode === "huge") {
      chunk("before");
      process.stdout.write("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":\"" + "a".repeat(10 << 20) + "\"}\n");
    } else if (mode === "exit") {
      chunk("partial");
      process.stderr.write("fatal: agent crashed\n", () => process.exit(3));
    } else {
      chunk("fine");
      send({ jsonrpc: "2.0", id: msg.id, result: { stopReason: "end_turn" } });
    }
  } else if (msg.id !== undefined && msg.method) {
    send({ jsonrpc: "2.0", id: msg.id, result: {} });
  }
});
