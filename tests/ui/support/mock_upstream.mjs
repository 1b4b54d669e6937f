// An Anthropic-compatible upstream for the browser tests. Each API key can be
// told which status to answer, and every call is recorded with its key, so a
// test sees which subscription the proxy used.
import http from 'node:http';

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

function keyOf(headers) {
  const bearer = /^Bearer (.+)$/i.exec(headers.authorization || '');
  return headers['x-api-key'] || (bearer && bearer[1]) || '';
}

function message(model) {
  return {
    id: 'msg_mock', type: 'message', role: 'assistant', model,
    content: [{ type: 'text', text: 'pong' }], stop_reason: 'end_turn', stop_sequence: null,
    usage: { input_tokens: 12, output_tokens: 7 },
  };
}

function streamEvents(model) {
  const whole = message(model);
  const events = [
    ['message_start', { type: 'message_start', message: { ...whole, content: [], stop_reason: null, usage: { input_tokens: 12, output_tokens: 0 } } }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'pong' } }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 7 } }],
    ['message_stop', { type: 'message_stop' }],
  ];
  return events.map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join('');
}

// Listens on an ephemeral loopback port: the server's URL and its stop.
async function listen(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, stop: () => new Promise((resolve) => server.close(resolve)) };
}

export async function startMockUpstream() {
  const statusByKey = new Map();
  const calls = [];
  const server = http.createServer(async (request, response) => {
    const text = await readBody(request);
    if (request.method !== 'POST' || !request.url.endsWith('/messages')) {
      response.writeHead(404, { 'content-type': 'application/json' }).end('{"type":"error","error":{"type":"not_found_error","message":"no such route"}}');
      return;
    }
    const body = JSON.parse(text || '{}');
    const key = keyOf(request.headers);
    calls.push({ key, model: body.model, path: request.url });
    const status = statusByKey.get(key) || 200;
    if (status !== 200) {
      const error = { type: 'error', error: { type: status === 429 ? 'rate_limit_error' : 'api_error', message: `mock answers ${status}` } };
      response.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(error));
      return;
    }
    if (body.stream) {
      response.writeHead(200, { 'content-type': 'text/event-stream' }).end(streamEvents(body.model));
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(message(body.model)));
  });
  return { ...(await listen(server)), calls, answer: (key, status) => statusByKey.set(key, status) };
}

const base64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');

// An id token as the ChatGPT sign-in service issues it (the signature is not checked).
export function idToken(email, accountId) {
  const claims = { email, exp: Math.floor(Date.now() / 1000) + 3600, 'https://api.openai.com/auth': { chatgpt_account_id: accountId } };
  return `${base64url({ alg: 'none', typ: 'JWT' })}.${base64url(claims)}.sig`;
}

// The ChatGPT token endpoint: a refresh token in `valid` is exchanged, any other is refused.
export async function startMockAuth(valid) {
  const server = http.createServer(async (request, response) => {
    const form = new URLSearchParams(await readBody(request));
    const grant = valid.get(form.get('refresh_token'));
    if (request.method !== 'POST' || request.url !== '/oauth/token' || !grant) {
      response.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"invalid_grant","error_description":"refresh token unknown"}');
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' })
      .end(JSON.stringify({ access_token: 'at-mock', expires_in: 3600, refresh_token: form.get('refresh_token'), id_token: idToken(grant.email, grant.accountId) }));
  });
  return listen(server);
}
