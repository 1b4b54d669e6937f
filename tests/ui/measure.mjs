// First load of the dashboard on loopback with 90 days of statistics and
// 100,000 request rows: bytes transferred and time until the charts are drawn.
// Run: TESSARY_BIN=../../build/tessary node measure.mjs [runs]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startMockUpstream } from './support/mock_upstream.mjs';
import { startService, token } from './support/service.mjs';
import { launchBrowser } from './support/browser.mjs';

const rows = 100000;
const days = 90;
const runs = Number(process.argv[2] || 5);

// Rows spread evenly over the last 90 days, one in twenty failed with a body;
// the daily table is folded from them as the request-log writer would.
function seedSql(subscriptionIds, now) {
  const subs = subscriptionIds.map((id, i) => `WHEN ${i} THEN '${id}'`).join(' ');
  return `
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${rows - 1})
INSERT INTO requests (id, timestamp, virtual_model_name, subscription_id, provider_id, endpoint_id, real_model_name,
  response_model_name, is_streaming, status, http_status, ttft_ms, total_latency_ms, upstream_input_tokens,
  upstream_output_tokens, upstream_cache_creation, upstream_cache_read, retry_count, error_message, upstream_response_body)
SELECT printf('%08x-0000-4000-8000-%012x', i, i), ${now} - i * ${days * 86400000} / ${rows},
  CASE i % 4 WHEN 0 THEN 'model-opus' WHEN 1 THEN 'model-sonnet' WHEN 2 THEN 'model-haiku' ELSE 'model-fallback' END,
  CASE i % ${subscriptionIds.length} ${subs} END, '__custom__', '__custom__', 'mock-model', 'mock-model', i % 2,
  CASE WHEN i % 20 = 0 THEN 'error' ELSE 'success' END, CASE WHEN i % 20 = 0 THEN 500 ELSE 200 END,
  200 + (i * 7919) % 900, 600 + (i * 104729) % 4000, 1000 + i % 5000, 200 + i % 800, 0, 0, 0,
  CASE WHEN i % 20 = 0 THEN 'HTTP 500' END,
  CASE WHEN i % 20 = 0 THEN '{"type":"error","error":{"type":"api_error","message":"upstream failed"}}' END
FROM n;
INSERT INTO request_stats_daily (date_utc, virtual_model_name, subscription_id, provider_id, request_count, success_count,
  error_count, timeout_count, input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens,
  total_duration_ms_sum, total_duration_ms_count, ttft_ms_sum, ttft_ms_count, retry_count_sum)
SELECT timestamp / 86400000 * 86400000, virtual_model_name, subscription_id, provider_id, COUNT(*),
  SUM(status = 'success'), SUM(status = 'error'), 0, SUM(upstream_input_tokens), SUM(upstream_output_tokens), 0, 0,
  SUM(total_latency_ms), COUNT(total_latency_ms), SUM(ttft_ms), COUNT(ttft_ms), 0
FROM requests GROUP BY 1, 2, 3;
COMMIT;`;
}

async function seededDataDir(upstream) {
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'tessary-measure-'));
  const service = await startService({ dataDir });
  const ids = [];
  for (const name of ['Alpha', 'Beta', 'Gamma']) ids.push((await service.addSubscription(name, upstream, `key-${name}`)).id);
  await service.bind('model-opus', ids);
  await service.stop();
  execFileSync('sqlite3', [path.join(dataDir, 'config.db')], { input: seedSql(ids, Date.now()) });
  return dataDir;
}

// One cold load: a fresh context has an empty cache.
async function loadOnce(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'en-US', timezoneId: 'UTC' });
  await context.addInitScript((value) => sessionStorage.setItem('tessary.token', value), token);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const bytes = { ui: 0, api: 0 };
  const kinds = new Map();
  cdp.on('Network.requestWillBeSent', (e) => kinds.set(e.requestId, new URL(e.request.url).pathname.startsWith('/api/') ? 'api' : 'ui'));
  cdp.on('Network.loadingFinished', (e) => { bytes[kinds.get(e.requestId) || 'ui'] += e.encodedDataLength; });
  // Drawn: both daily charts and the heatmap are in the document. The page
  // notes the moment itself, so the driver's round trips do not count.
  await context.addInitScript(() => {
    new MutationObserver((changes, observer) => {
      if (document.querySelectorAll('svg[data-drawn]').length === 2 && document.querySelector('.heatmap-scroll svg')) {
        window.drawnAt = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(`${url}/`);
  const drawnMs = await (await page.waitForFunction(() => window.drawnAt)).jsonValue();
  const slowest = await page.evaluate(() => performance.getEntriesByType('resource')
    .map((r) => [new URL(r.name).pathname + new URL(r.name).search, Math.round(r.startTime), Math.round(r.duration)])
    .sort((a, b) => b[2] - a[2]).slice(0, 4));
  await context.close();
  return { ...bytes, total: bytes.ui + bytes.api, drawnMs, slowest };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const upstream = await startMockUpstream();
const dataDir = await seededDataDir(upstream);
const service = await startService({ dataDir });
const browser = await launchBrowser();
try {
  const results = [];
  for (let i = 0; i < runs; i += 1) results.push(await loadOnce(browser, service.url));
  for (const r of results) console.log(`run: ${r.total} bytes (UI files ${r.ui}, API ${r.api}), drawn after ${r.drawnMs.toFixed(0)} ms; slowest [path, start, ms]: ${JSON.stringify(r.slowest)}`);
  console.log(`median of ${runs}: ${median(results.map((r) => r.total))} bytes, drawn after ${median(results.map((r) => r.drawnMs)).toFixed(0)} ms`);
} finally {
  await browser.close();
  await service.stop();
  await upstream.stop();
  rmSync(dataDir, { recursive: true, force: true });
}
