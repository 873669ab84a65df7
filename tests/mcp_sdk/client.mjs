// Drives `kelo mcp serve` with the official MCP TypeScript SDK client over its stdio transport and
// prints what the client saw as one JSON object on standard output; the Python test judges it.
//
//   node client.mjs <scenario> '<config json>'
//
// config: {"command": ..., "args": [...], "cwd": ..., "env": {...}, ...scenario fields}.
// Scenarios:
//   tasks  a task-augmented call followed through callToolStream (create, poll, result), a second
//          task cancelled, then the task list;
//   large  a call whose argument is `pattern` repeated `count` times, then one whose line is past
//          the server's limit (`too_long_bytes`), then a ping.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CallToolResultSchema, CreateTaskResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const [scenario, configText] = process.argv.slice(2);
const config = JSON.parse(configText);
const timeout = 300_000; // a bound for a busy machine, not a speed goal

function failure(e) {
  return e instanceof McpError ? { code: e.code, message: e.message } : { code: null, message: String(e) };
}

async function tasks(client) {
  const out = {};
  // Created, polled with tasks/get until it is terminal, then fetched with tasks/result.
  out.completed = [];
  for await (const m of client.experimental.tasks.callToolStream(
    { name: 'greet', arguments: { who: 'sdk' } }, CallToolResultSchema, { task: { ttl: 60000 }, timeout })) {
    out.completed.push(m.type === 'error' ? { type: 'error', error: failure(m.error) } : m);
  }
  // A slow one, cancelled while it runs.
  const created = await client.request({ method: 'tools/call', params: { name: 'nap', arguments: {} } },
    CreateTaskResultSchema, { task: { ttl: 5000 }, timeout });
  const id = created.task.taskId;
  out.cancel = { created };
  out.cancel.cancelled = await client.experimental.tasks.cancelTask(id, { timeout });
  out.cancel.got = await client.experimental.tasks.getTask(id, { timeout });
  try {
    out.cancel.result = await client.experimental.tasks.getTaskResult(id, CallToolResultSchema, { timeout });
  } catch (e) {
    out.cancel.result_error = failure(e);
  }
  out.list = await client.experimental.tasks.listTasks(undefined, { timeout });
  return out;
}

async function large(client) {
  const out = {};
  const text = config.pattern.repeat(config.count);
  out.large = await client.callTool({ name: 'measure', arguments: { text } }, CallToolResultSchema, { timeout });
  try {
    const r = await client.callTool({ name: 'measure', arguments: { text: 'y'.repeat(config.too_long_bytes) } },
      CallToolResultSchema, { timeout });
    out.too_long = { result: r };
  } catch (e) {
    out.too_long = { error: failure(e) };
  }
  out.ping = await client.ping({ timeout });
  return out;
}

const client = new Client({ name: 'kelo-sdk-test', version: '1.0.0' }, { capabilities: {} });
const errors = [];
const notifications = [];
client.onerror = e => errors.push(String(e));
client.fallbackNotificationHandler = async n => { notifications.push(n); };
const transport = new StdioClientTransport({
  command: config.command, args: config.args, cwd: config.cwd, env: config.env, stderr: 'inherit',
});
const report = { errors, notifications };
try {
  await client.connect(transport, { timeout });
  report.server = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();
  Object.assign(report, scenario === 'tasks' ? await tasks(client) : await large(client));
} catch (e) {
  report.fatal = failure(e);
} finally {
  await client.close();
}
process.stdout.write(JSON.stringify(report) + '\n');
