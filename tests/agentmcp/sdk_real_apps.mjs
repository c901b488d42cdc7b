// The official MCP TypeScript SDK client driving a real `tovix mcp` against a real
// controller App, which connects to a real partner App (tests/app/app_sdk_interop_test.cpp
// starts both and the relay between them).
// Usage: node sdk_real_apps.mjs <tovix> <controller runtime dir> <partner ID> <partner code>
// The partner lets everyone in with permission "all". Prints "ok" and exits 0 when every
// check passes; otherwise the failure and exit code 1.
import assert from "node:assert/strict";
import { call, connectTovix, runScript } from "./sdk_common.mjs";

const [tovix, runtimeDir, partnerId, code] = process.argv.slice(2);

// Polls device_state until the outgoing session is connected (at most 30 s).
async function connected(client) {
  for (let i = 0; i < 300; ++i) {
    const { outgoing } = await call(client, "device_state");
    if (outgoing.phase === "connected") return outgoing;
    assert.notEqual(outgoing.phase, "idle", JSON.stringify(outgoing));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail("not connected within 30 s");
}

async function main() {
  const client = await connectTovix(tovix, runtimeDir);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 13);

  const state = await call(client, "device_state");
  assert.match(state.id, /^t1-[a-z2-7]{52}$/);
  assert.equal(state.outgoing.phase, "idle");
  assert.deepEqual((await call(client, "recent_devices")).items ?? [], []);

  const attempt = await call(client, "connect", { device_id: partnerId, code });
  assert.equal(attempt.phase, "connecting");
  const outgoing = await connected(client);
  assert.equal(outgoing.id, partnerId);
  const target = { device_id: outgoing.id, session_id: outgoing.sessionId };

  // A command with both streams and an exit code, followed to its end.
  let view = await call(client, "run", { ...target, command: "echo out; echo err >&2; exit 3" });
  assert.match(view.call_id, /^[A-Z2-7]{26}$/);
  view = await call(client, "task", { call_id: view.call_id, wait_seconds: 20 });
  assert.equal(view.phase, "finished");
  assert.equal(view.stdout, "out\n");
  assert.equal(view.stderr, "err\n");
  assert.equal(view.result.code, 3);
  assert.equal(view.result.outcome.processExitCode, 3);
  assert.match(view.record_id, /^[0-9]+$/);
  assert.match(view.request_id, /^[0-9a-f]{64}$/);
  const { record_id: recordId, request_id: requestId } = view;

  // A running job cancelled.
  let running = await call(client, "run", { ...target, command: "echo started; sleep 60" });
  for (let i = 0; i < 200 && running.phase !== "running"; ++i) {
    running = await call(client, "task", { call_id: running.call_id });
  }
  assert.equal(running.phase, "running");
  assert.equal((await call(client, "cancel_task", { call_id: running.call_id })).phase, "canceling");
  const canceled = await call(client, "task", { call_id: running.call_id, wait_seconds: 20 });
  assert.equal(canceled.phase, "finished");
  assert.equal(canceled.result.reason, "result-unknown");

  // The activity with string IDs, and the partner's answer about the command.
  const history = await call(client, "activity", { view: "history", record_id: recordId });
  assert.ok(history.items.every((item) => typeof item.id === "string"), JSON.stringify(history));
  assert.equal(history.detail.id, recordId);
  const lookedUp = await call(client, "remote_result", { request_id: requestId });
  assert.equal(lookedUp.status.state, "finished");
  assert.equal(lookedUp.status.exitCode, 3);
  const recovered = await call(client, "recover_result", { request_id: requestId });
  assert.equal(recovered.status.requestId, requestId);

  // The partner is now a recent device, by its full ID.
  const recent = await call(client, "recent_devices");
  assert.ok(recent.items.some((item) => item.id === partnerId), JSON.stringify(recent));

  assert.equal((await call(client, "disconnect", target)).phase, "idle");
  await client.close();
}

runScript(main);
