// A real tessary process on a fresh data directory, with a fixed token.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const binary = process.env.TESSARY_BIN || path.join(root, 'build/tessary');
export const distDir = path.join(root, 'dist');
export const token = '0123456789abcdef0123456789abcdef';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitUntilServing(url, child) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`tessary exited with ${child.exitCode}`);
    try {
      if ((await fetch(`${url}/api/session`)).ok) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('tessary did not start within 10 s');
}

// `settings` (optional) is written as settings.json before the start.
// `env` adds variables (the OIDC ones, say).
export async function startService({ settings, dataDir, env: extra = {} } = {}) {
  const dir = dataDir || mkdtempSync(path.join(os.tmpdir(), 'tessary-ui-'));
  if (settings) writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings, null, 2), { mode: 0o600 });
  const port = await freePort();
  const env = {
    ...process.env, TESSARY_DATA_DIR: dir, TESSARY_HOST: '127.0.0.1', TESSARY_PORT: String(port),
    TESSARY_DIST_DIR: distDir, NO_COLOR: '1', TESSARY_LOG: 'warn', ...extra,
  };
  delete env.PORT;
  if (!settings) env.TESSARY_PROXY_TOKEN = token;
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const url = `http://127.0.0.1:${port}`;
  await waitUntilServing(url, child);

  const call = async (method, route, body) => {
    const headers = { 'x-api-key': token };
    if (body !== undefined) headers['content-type'] = 'application/json';
    const response = await fetch(`${url}${route}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    url,
    dataDir: dir,
    api: call,
    // A client's request through the proxy.
    proxy: (model) => fetch(`${url}/v1/messages`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', 'anthropic-version': '2023-06-01' },
      body: JSON.stringify({ model, max_tokens: 16, messages: [{ role: 'user', content: 'ping' }] }),
    }),
    // A custom subscription on the mock upstream, answered for `key`.
    addSubscription: (name, upstream, key) => call('POST', '/api/subscriptions', {
      source: { kind: 'custom', provider_display_name: 'Mock', base_url: upstream.url, messages_path: '/v1/messages', auth_header_name: 'x-api-key', auth_header_format: 'raw' },
      display_name: name, api_key: key, model_slots: { opus: 'mock-large', sonnet: 'mock-medium', haiku: 'mock-small' },
    }),
    bind: (model, ids) => call('PATCH', `/api/virtual-models/${model}`, { mode: 'sequential', subscription_ids: ids }),
    stop: () => new Promise((resolve) => {
      child.once('exit', () => {
        if (!dataDir) rmSync(dir, { recursive: true, force: true });
        resolve();
      });
      child.kill('SIGTERM');
    }),
  };
}
