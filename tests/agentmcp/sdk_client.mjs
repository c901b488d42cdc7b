// The official MCP TypeScript SDK client driving a real `tovix mcp` over stdio.
// Usage: node sdk_client.mjs <tovix> <runtime dir> <device ID>
// The stand-in App on the runtime directory's socket answers device_state and runs "print"
// (stdout "hello\n", stderr "warn\n", exit code 3). Prints "ok" and exits 0 when every check
// passes; otherwise the failure and exit code 1.
import assert from "node:assert/strict";
import { connectTovix, runScript } from "./sdk_common.mjs";

const [tovix, runtimeDir, deviceId] = process.argv.slice(2);

const expectedTools = [
  ["device_state", true], ["recent_devices", true], ["connect", false], ["disconnect", false],
  ["local_action", false], ["run", false], ["codex", false], ["files", false], ["task", true],
  ["cancel_task", false], ["activity", true], ["remote_result", true], ["recover_result", false],
];

async function main() {
  const client = await connectTovix(tovix, runtimeDir);

  assert.deepEqual(client.getServerVersion(), { name: "tovix", version: "1.0.1" });
  assert.match(client.getInstructions(), /^Use tovix only for the device and operation requested by the user\./);
  assert.ok(client.getServerCapabilities().tools);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), expectedTools.map(([name]) => name));
  for (const [i, [name, readOnly]] of expectedTools.entries()) {
    assert.equal(tools[i].annotations?.readOnlyHint, readOnly, name);
    assert.equal(tools[i].annotations?.idempotentHint, readOnly, name);
    assert.equal(tools[i].inputSchema.type, "object", name);
    assert.ok(tools[i].description.length > 40, name);
  }
  const run = tools[5];
  assert.equal(run.description,
    "Submit a shell command to the specifically identified partner/session, subject to its " +
    "approval policy. Returns a call_id; use task for progress, output, and exit status.");
  assert.deepEqual(run.inputSchema.required, ["device_id", "session_id", "command"]);
  assert.equal(run.inputSchema.properties.session_id.description,
    "Current outgoing session ID from connect or device_state");
  assert.deepEqual(tools[4].inputSchema.required, ["action"]);
  assert.equal(tools[10].inputSchema.properties.record_id.type, "string");

  const state = await client.callTool({ name: "device_state", arguments: {} });
  assert.ok(!state.isError, JSON.stringify(state));
  assert.deepEqual(state.structuredContent, JSON.parse(state.content[0].text));
  assert.equal(state.structuredContent.deviceId, "t1-me");

  const started = await client.callTool({
    name: "run",
    arguments: { device_id: deviceId, session_id: 7, command: "print" },
  });
  assert.ok(!started.isError, JSON.stringify(started));
  const callId = started.structuredContent.call_id;
  assert.match(callId, /^[A-Z2-7]{26}$/);
  const done = await client.callTool({ name: "task", arguments: { call_id: callId, wait_seconds: 20 } });
  assert.equal(done.structuredContent.phase, "finished");
  assert.equal(done.structuredContent.stdout, "hello\n");
  assert.equal(done.structuredContent.stderr, "warn\n");
  assert.equal(done.structuredContent.result.code, 3);
  assert.equal(done.structuredContent.result.outcome.processExitCode, 3);

  const refused = await client.callTool({ name: "run", arguments: { device_id: deviceId, session_id: "7" } });
  assert.equal(refused.isError, true);

  await client.close();
}

runScript(main);
