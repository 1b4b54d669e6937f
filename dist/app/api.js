// Management API calls. The token lives in sessionStorage: it is gone when
// the browser session ends, and is sent as x-api-key on every call.
const tokenKey = 'tessary.token';
let unauthorizedHandler = () => {};

export class ApiError extends Error {
  constructor(status, message, code = '') {
    super(message);
    this.status = status;
    this.code = code;
  }
}

export const token = {
  get: () => sessionStorage.getItem(tokenKey),
  set: (value) => sessionStorage.setItem(tokenKey, value),
  clear: () => sessionStorage.removeItem(tokenKey),
};

export function onUnauthorized(handler) {
  unauthorizedHandler = handler;
}

// The error answers come as {"error":{"code","message"}} from commands and
// as plain text from body and query extraction; both carry a message.
function errorOf(status, text, type) {
  if (type.includes('json')) {
    try {
      const body = JSON.parse(text);
      const error = body && body.error;
      if (error && typeof error.message === 'string') return new ApiError(status, error.message, error.code || error.type || '');
    } catch { /* fall through to the text */ }
  }
  if (type.startsWith('text/plain') && text.trim()) return new ApiError(status, text.trim());
  return new ApiError(status, `HTTP ${status}`);
}

export async function api(method, path, body) {
  const headers = { accept: 'application/json' };
  const current = token.get();
  if (current) headers['x-api-key'] = current;
  const init = { method, headers, credentials: 'same-origin' };
  if (body !== undefined) {
    headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, e.message || 'network error', 'network');
  }
  const type = response.headers.get('content-type') || '';
  const text = await response.text();
  if (response.status === 401) {
    unauthorizedHandler();
    throw errorOf(401, text, type);
  }
  if (!response.ok) throw errorOf(response.status, text, type);
  if (response.status === 204 || text === '') return null;
  // An unknown path under /api is answered with the UI's index.html.
  if (!type.includes('json')) throw new ApiError(response.status, `unexpected answer (${type || 'no type'}) from ${path}`);
  return JSON.parse(text);
}

export const get = (path) => api('GET', path);
export const post = (path, body) => api('POST', path, body);
export const patch = (path, body) => api('PATCH', path, body);
export const del = (path) => api('DELETE', path);

export function query(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== '') search.set(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : '';
}
