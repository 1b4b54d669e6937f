// Checks of the UI files that need no browser: the CSP admits the import
// map, every module the UI imports exists, and both languages have every text.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { distDir } from './support/service.mjs';

const index = readFileSync(path.join(distDir, 'index.html'), 'utf8');
const appDir = path.join(distDir, 'app');
const modules = readdirSync(appDir, { recursive: true }).filter((f) => f.endsWith('.js')).map((f) => path.join(appDir, f));
const importMap = /<script type="importmap">([\s\S]*?)<\/script>/.exec(index)[1];

test('the Content-Security-Policy carries the hash of the import map and allows no other inline script', () => {
  const csp = /http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(index)[1];
  const scriptSrc = csp.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src'));
  const hash = createHash('sha256').update(importMap).digest('base64');
  assert.equal(scriptSrc, `script-src 'self' 'sha256-${hash}'`);
  assert.equal((index.match(/<script(?![^>]*\bsrc=)(?![^>]*importmap)/g) || []).length, 0, 'no other inline script');
});

test('every import resolves to a file in the dist directory', () => {
  const mapped = JSON.parse(importMap).imports;
  for (const [name, url] of Object.entries(mapped)) assert.ok(existsSync(path.join(distDir, url)), `${name} → ${url} (run scripts/ui_setup.sh)`);
  for (const file of modules) {
    for (const [, imported] of readFileSync(file, 'utf8').matchAll(/^import [^'"]*['"]([^'"]+)['"]/gm)) {
      if (imported.startsWith('.')) assert.ok(existsSync(path.resolve(path.dirname(file), imported)), `${path.relative(distDir, file)} imports ${imported}`);
      else assert.ok(imported in mapped, `${path.relative(distDir, file)} imports ${imported}, missing from the import map`);
    }
  }
});

test('index.html preloads every module of the app, so the first load has no import waterfall', () => {
  const preloaded = [...index.matchAll(/<link rel="modulepreload" href="\/([^"]+)">/g)].map((m) => m[1]).filter((href) => href.startsWith('app/'));
  const expected = modules.map((file) => path.relative(distDir, file)).filter((file) => file !== path.join('app', 'main.js'));
  assert.deepEqual(preloaded.sort(), expected.sort());
});

test('both languages have the same texts, and every text the code names', async () => {
  const { messages } = await import(path.join(appDir, 'messages.js'));
  assert.deepEqual(Object.keys(messages.zh).sort(), Object.keys(messages.en).sort());
  for (const file of modules) {
    for (const [, key] of readFileSync(file, 'utf8').matchAll(/\bt\('([^']+)'/g)) {
      assert.ok(key in messages.en, `${path.relative(distDir, file)} uses the missing text ${key}`);
    }
  }
});
