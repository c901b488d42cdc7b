// What the SDK interop scripts share: the official MCP TypeScript SDK client started on a
// real `tovix mcp` over stdio, a tool call that must succeed, and the scripts' exit rule.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// Starts `tovix mcp` against the App whose socket is in `runtimeDir` and connects to it.
export async function connectTovix(tovix, runtimeDir) {
  const transport = new StdioClientTransport({
    command: tovix,
    args: ["mcp"],
    env: { ...process.env, XDG_RUNTIME_DIR: runtimeDir },
    stderr: "inherit",
  });
  const client = new Client({ name: "tovix-interop", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// Calls a tool that must succeed; its structured content must equal its text content.
export async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name}: ${JSON.stringify(result)}`);
  assert.deepEqual(result.structuredContent, JSON.parse(result.content[0].text));
  return result.structuredContent;
}

// Runs `main`, then prints "ok"; any failure is printed and ends the script with code 1.
export function runScript(main) {
  main()
    .then(() => console.log("ok"))
    .catch((error) => {
      console.error(error);
      process.exit(1);
    });
}
