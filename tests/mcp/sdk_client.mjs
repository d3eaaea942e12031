// Drives the engine's MCP server with the official TypeScript SDK client and prints what each
// call answered as one JSON object; the C++ test checks the answers.
// Settings come from KORVO_SDK_CONFIG: {"transport": "stdio" | "sse" | "http", "command": korvo
// (stdio), "url" and "token" (sse, http), "out": a file for the recipe to write}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const cfg = JSON.parse(process.env.KORVO_SDK_CONFIG);

function transport() {
  if (cfg.transport === 'stdio') {
    return new StdioClientTransport({ command: cfg.command, args: ['mcp'], env: process.env });
  }
  // The client sends these on every request, the event stream's included.
  const headers = { 'X-Korvo-Token': cfg.token };
  if (cfg.transport === 'sse') return new SSEClientTransport(new URL(cfg.url), { requestInit: { headers } });
  return new StreamableHTTPClientTransport(new URL(cfg.url), { requestInit: { headers } });
}

const text = (r) => ({ text: r.content?.[0]?.text ?? '', isError: r.isError === true });

const recipe = (name, content) => JSON.stringify({
  workflow_id: name,
  description: 'Writes a line to a file.',
  tasks: [{
    id: 'write', trigger: 'manual', action_type: 'file_op', target: cfg.out,
    payload: { operation: 'write', content },
  }],
});

const out = {};
const client = new Client({ name: 'korvo-sdk-test', version: '1.0.0' });
const t = transport();
await client.connect(t);
out.server = client.getServerVersion();
out.protocol = t.protocolVersion ?? null;
out.session = t.sessionId ?? null;
out.tools = (await client.listTools()).tools.map((x) => x.name);
out.validate = text(await client.callTool({ name: 'validate_recipe', arguments: { recipe_json: recipe('sdk_note', 'x') } }));
out.run = text(await client.callTool({ name: 'run_recipe', arguments: { recipe_json: recipe('sdk_note', 'from run_recipe'), quiet: true } }));
out.after_run = await import('node:fs').then((fs) => fs.readFileSync(cfg.out, 'utf8'));
out.save = text(await client.callTool({ name: 'save_recipe', arguments: { name: 'sdk_note', recipe_json: recipe('sdk_note', '{{input.line}}'), replace: true } }));
out.list = text(await client.callTool({ name: 'list_recipes' }));
out.saved_run = text(await client.callTool({ name: 'run_saved_recipe', arguments: { name: 'sdk_note', inputs: { line: 'from the saved recipe' } } }));
out.after_saved_run = await import('node:fs').then((fs) => fs.readFileSync(cfg.out, 'utf8'));
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
