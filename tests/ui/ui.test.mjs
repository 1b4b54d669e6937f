// The management UI in a real browser against a real tessary and a mock upstream.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { idToken, startMockAuth, startMockUpstream } from './support/mock_upstream.mjs';
import { startService, token } from './support/service.mjs';
import { launchBrowser, openPage, screenshot, signIn } from './support/browser.mjs';

let browser;
let upstream;
let service;
let session;

before(async () => {
  browser = await launchBrowser();
  upstream = await startMockUpstream();
});
after(async () => {
  await browser.close();
  await upstream.stop();
});

async function until(check, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A service and a page of their own for one test; both end with it.
async function withOwnService(serviceOptions, pageOptions, body) {
  service = await startService(serviceOptions);
  session = await openPage(browser, pageOptions);
  try {
    await body(session.page);
    assert.deepEqual(session.problems, [], 'no page errors or CSP violations');
  } finally {
    await session.context.close();
    await service.stop();
  }
}

// The main navigation: pages may link to each other with the same words.
const goTo = (page, name) => page.getByRole('navigation', { name: /Main|主导航/ }).getByRole('link', { name, exact: true }).click();

// One subscription on the mock, bound to `model`, and the subscriptions page open.
async function subscriptionsPageWith(page, name, key, model) {
  const sub = await service.addSubscription(name, upstream, key);
  await service.bind(model, [sub.id]);
  await signIn(page, service, token);
  await goTo(page, 'Subscriptions');
}

// Request rows reach the database in batches (every 5 s at the latest).
const rowsWritten = (count) => until(async () => (await service.api('GET', '/api/requests')).total >= count, `${count} request rows`);

describe('management UI', () => {
  beforeEach(async () => {
    service = await startService();
    session = await openPage(browser);
  });
  afterEach(async () => {
    await session.context.close();
    await service.stop();
    assert.deepEqual(session.problems, [], 'no page errors or CSP violations');
  });

  test('sign-in refuses a wrong token, accepts the right one, and a 401 returns to it', async () => {
    const { page } = session;
    await signIn(page, service, 'not-the-token');
    await page.getByRole('alert').filter({ hasText: 'invalid management token' }).waitFor();
    await screenshot(page, 'sign-in-wrong-token');

    await page.getByRole('textbox', { name: 'Management token' }).fill(token);
    await page.getByRole('button', { name: 'Sign in' }).click();
    // No subscription yet: the setup guide comes first.
    await page.getByRole('heading', { name: 'Setup guide', level: 1 }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tessary.token')), token);

    await page.evaluate(() => sessionStorage.setItem('tessary.token', 'stale'));
    await goTo(page, 'Logs');
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    assert.match(page.url(), /\/sign-in\?next=%2Flogs/);
    await screenshot(page, 'sign-in-after-401');
    // A stale token kept over a reload: the page may start, then sign-in comes back.
    await page.evaluate(() => sessionStorage.setItem('tessary.token', 'stale'));
    await page.goto(`${service.url}/logs`);
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tessary.token')), null);
    assert.equal(await page.getByRole('link', { name: 'Sign in with the platform account' }).count(), 0, 'no OIDC configured');
  });

  test('the sign-in landing page continues to its next path, never to another site', async () => {
    const { page } = session;
    await page.goto(`${service.url}/sign-in`);
    await page.evaluate((value) => sessionStorage.setItem('tessary.token', value), token);
    await page.goto(`${service.url}/auth/lazycat/complete?next=%2Fsettings`);
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/settings');
    await screenshot(page, 'sign-in-landing-continued');
    await page.goto(`${service.url}/auth/lazycat/complete?next=%2F%2Fevil.example%2F`);
    await page.waitForURL(`${service.url}/setup`);
  });

  test('first run: provider, key, test, slots, bindings, client lines, then a proxied request in log and dashboard', async () => {
    const { page } = session;
    await signIn(page, service, token);
    await page.getByRole('heading', { name: 'Setup guide', level: 1 }).waitFor();
    await page.getByLabel('Provider', { exact: true }).selectOption('__custom__');
    await page.getByLabel('Provider name').fill('Mock upstream');
    await page.getByLabel('Base URL').fill(upstream.url);
    await page.getByLabel('Display name').fill('Mock first');
    await page.getByLabel('API key').fill('key-first');
    await page.getByLabel('Opus slot (model-opus)').fill('mock-large');
    await page.getByLabel('Sonnet slot (model-sonnet)').fill('mock-medium');
    await page.getByLabel('Haiku slot (model-haiku)').fill('mock-small');
    await page.getByRole('button', { name: 'Create and test' }).click();
    await page.getByText('Test passed').waitFor();
    assert.equal(upstream.calls.at(-1).key, 'key-first');
    await page.getByLabel('Haiku slot (model-haiku)').fill('mock-tiny');
    await screenshot(page, 'first-run-tested');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Bind' }).click();
    const baseLine = page.getByRole('textbox', { name: 'ANTHROPIC_BASE_URL' });
    await baseLine.waitFor();
    assert.equal(await baseLine.inputValue(), `export ANTHROPIC_BASE_URL=${service.url}`);
    assert.equal(await page.getByRole('textbox', { name: 'ANTHROPIC_AUTH_TOKEN' }).inputValue(), `export ANTHROPIC_AUTH_TOKEN=${token}`);
    await page.getByRole('button', { name: 'Copy: ANTHROPIC_BASE_URL' }).waitFor();
    await screenshot(page, 'first-run-client-lines');

    const [sub] = await service.api('GET', '/api/subscriptions');
    assert.deepEqual(sub.model_slots, { opus: 'mock-large', sonnet: 'mock-medium', haiku: 'mock-tiny' });
    assert.deepEqual((await service.api('GET', '/api/virtual-models')).map((m) => m.subscription_ids), [[sub.id], [sub.id], [sub.id], [sub.id]]);
    assert.equal((await service.api('GET', '/api/onboarding')).completed, true);

    const answer = await service.proxy('model-haiku');
    assert.equal(answer.status, 200);
    assert.equal(upstream.calls.at(-1).model, 'mock-tiny');
    await rowsWritten(1);

    await goTo(page, 'Logs');
    const row = page.getByRole('row').filter({ hasText: 'model-haiku' });
    await row.getByText('Success').waitFor();
    await row.getByRole('button').click();
    await page.getByRole('dialog', { name: 'Request' }).getByText('mock-tiny').first().waitFor();
    await screenshot(page, 'first-run-request-log');
    await page.keyboard.press('Escape');

    await goTo(page, 'Dashboard');
    const requests = page.locator('.figure').filter({ hasText: 'Requests' }).locator('strong');
    await until(async () => (await requests.textContent()) === '1', 'the dashboard to count the request');
    assert.equal(await page.locator('.figure').filter({ hasText: 'Success rate' }).locator('strong').textContent(), '100.0 %');
    await page.getByRole('img', { name: 'Requests per day (UTC)' }).waitFor();
    await page.getByRole('row', { name: /Mock first/ }).waitFor();
    await screenshot(page, 'first-run-dashboard');
  });

  test('a subscription in cooldown shows it, and "test" brings it back', async () => {
    const { page } = session;
    const sub = await service.addSubscription('Limited', upstream, 'key-limited');
    await service.bind('model-opus', [sub.id]);
    upstream.answer('key-limited', 429);
    assert.equal((await service.proxy('model-opus')).status, 503);

    await signIn(page, service, token);
    await goTo(page, 'Subscriptions');
    const card = page.getByRole('article', { name: 'Limited' });
    await card.getByText('Rate limited').waitFor();
    await card.getByText(/cooling down, back in \d+ (seconds?|minutes?)/).waitFor();
    await card.getByText('HTTP 429').waitFor();
    await screenshot(page, 'cooldown-shown');

    await goTo(page, 'Virtual models');
    await page.getByRole('region', { name: 'model-opus' }).getByText('Unavailable: every bound subscription is out of service').waitFor();
    await screenshot(page, 'cooldown-virtual-model-unavailable');

    // The event log narrowed to health changes and then to errors.
    await goTo(page, 'Logs');
    await until(async () => (await service.api('GET', '/api/events?kind=subscription_state_change')).total >= 1, 'the health event written');
    await page.getByRole('tab', { name: 'Events' }).click();
    const events = page.locator('ul.events > li');
    await until(async () => (await events.count()) >= 2, 'the request and health events');
    await page.getByLabel('Kind').selectOption({ label: 'Health change' });
    await until(async () => {
      const kinds = await events.locator('.muted').allTextContents();
      return kinds.length > 0 && kinds.every((k) => k === 'Health change');
    }, 'only health changes');
    await page.getByLabel('Severity').selectOption({ label: 'Error' });
    const filtered = await service.api('GET', '/api/events?kind=subscription_state_change&severity=error');
    await until(async () => (await events.count()) === filtered.items.length, 'the list to match the API');
    await page.getByLabel('Severity').selectOption({ label: 'Any' });
    await screenshot(page, 'cooldown-event-log');

    upstream.answer('key-limited', 200);
    await goTo(page, 'Subscriptions');
    await card.getByRole('button', { name: 'Test' }).click();
    await card.getByText('back in service').waitFor();
    await card.getByText('Healthy').waitFor();
    assert.equal((await service.api('GET', `/api/subscriptions/${sub.id}`)).state, 'healthy');
    await screenshot(page, 'cooldown-revived');
  });

  test('bindings reordered with the keyboard are the order the proxy uses', async () => {
    const { page } = session;
    const first = await service.addSubscription('Alpha', upstream, 'key-alpha');
    const second = await service.addSubscription('Beta', upstream, 'key-beta');
    await service.bind('model-sonnet', [first.id, second.id]);
    await service.proxy('model-sonnet');
    assert.equal(upstream.calls.at(-1).key, 'key-alpha');

    await signIn(page, service, token);
    await goTo(page, 'Virtual models');
    const model = page.getByRole('region', { name: 'model-sonnet' });
    await model.getByRole('button', { name: 'Move Beta up' }).focus();
    await page.keyboard.press('Enter');
    await model.getByRole('status').getByText('Beta is now 1 of 2.').waitFor();
    // Beta's "up" is disabled at the top: the keyboard stays on Beta.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Move Beta down');
    assert.deepEqual(await model.getByRole('listitem').allTextContents().then((items) => items.map((i) => i.match(/Alpha|Beta/)[0])), ['Beta', 'Alpha']);
    await model.getByRole('button', { name: 'Save model-sonnet' }).click();
    await model.getByRole('status').getByText('Saved').waitFor();
    await screenshot(page, 'reorder-saved');

    assert.deepEqual((await service.api('GET', '/api/virtual-models'))[1].subscription_ids, [second.id, first.id]);
    await service.proxy('model-sonnet');
    assert.equal(upstream.calls.at(-1).key, 'key-beta');

    // Adding and removing are saved the same way: Alpha alone serves model-haiku.
    const haiku = page.getByRole('region', { name: 'model-haiku' });
    await haiku.getByLabel('Add subscription').selectOption({ label: 'Beta' });
    await haiku.getByRole('button', { name: 'Add', exact: true }).click();
    await haiku.getByLabel('Add subscription').selectOption({ label: 'Alpha' });
    await haiku.getByRole('button', { name: 'Add', exact: true }).click();
    await haiku.getByRole('button', { name: 'Remove Beta' }).click();
    await haiku.getByRole('status').getByText('Beta removed.').waitFor();
    await haiku.getByRole('button', { name: 'Save model-haiku' }).click();
    await haiku.getByRole('status').getByText('Saved').waitFor();
    assert.deepEqual((await service.api('GET', '/api/virtual-models'))[2].subscription_ids, [first.id]);
    await service.proxy('model-haiku');
    assert.equal(upstream.calls.at(-1).key, 'key-alpha');
  });

  test('an invalid settings value shows the field error and changes nothing', async () => {
    const { page } = session;
    const before = await service.api('GET', '/api/settings');
    await signIn(page, service, token);
    await goTo(page, 'Settings');
    await page.getByLabel('Keep request logs (days)').fill('14');
    const port = page.getByLabel('Port', { exact: true });
    await port.fill('70000');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const error = page.locator('#set-proxy_port-error');
    await error.waitFor();
    assert.match(await error.textContent(), /invalid value: integer `70000`/);
    assert.equal(await port.getAttribute('aria-invalid'), 'true');
    assert.match(await port.getAttribute('aria-describedby'), /set-proxy_port-error/);
    await screenshot(page, 'settings-invalid-port');
    assert.deepEqual(await service.api('GET', '/api/settings'), before);

    await port.fill('23457');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('status').getByText('Saved').waitFor();
    const saved = await service.api('GET', '/api/settings');
    assert.equal(saved.proxy_port, 23457);
    assert.equal(saved.log_retention_days, 14);
  });

  test('edit, replace key, disable, enable and refresh models act on the subscription', async () => {
    const { page } = session;
    await subscriptionsPageWith(page, 'Editable', 'key-old', 'model-opus');

    await page.getByRole('article', { name: 'Editable' }).getByRole('button', { name: 'Edit' }).click();
    const edit = page.getByRole('dialog', { name: 'Edit Editable' });
    await edit.getByLabel('Display name').fill('Renamed');
    await edit.getByLabel('Opus slot (model-opus)').fill('mock-xl');
    await edit.getByRole('button', { name: 'Save' }).click();
    const card = page.getByRole('article', { name: 'Renamed' });
    await card.getByText('opus: mock-xl').waitFor();
    await service.proxy('model-opus');
    assert.equal(upstream.calls.at(-1).model, 'mock-xl');

    await card.getByRole('button', { name: 'Replace key' }).click();
    const keyDialog = page.getByRole('dialog', { name: 'New key for Renamed' });
    await keyDialog.getByLabel('New API key').fill('key-new');
    await screenshot(page, 'actions-replace-key');
    await keyDialog.getByRole('button', { name: 'Replace key' }).click();
    await keyDialog.waitFor({ state: 'detached' });
    await service.proxy('model-opus');
    assert.equal(upstream.calls.at(-1).key, 'key-new');

    await card.getByRole('button', { name: 'Disable' }).click();
    await card.getByText('Disabled').waitFor();
    const callsBefore = upstream.calls.length;
    assert.equal((await service.proxy('model-opus')).status, 503);
    assert.equal(upstream.calls.length, callsBefore, 'a disabled subscription is not asked');
    await card.getByRole('button', { name: 'Enable' }).click();
    await card.getByText('Healthy').waitFor();
    assert.equal((await service.proxy('model-opus')).status, 200);

    // A custom connection has no model list to fetch: the card says so.
    await card.getByRole('button', { name: 'Refresh models' }).click();
    await card.getByRole('status').getByText(/^No model list: .+/).waitFor();
    await screenshot(page, 'actions-refresh-models');
  });

  test('deleting a subscription asks first, naming it, then removes it', async () => {
    const { page } = session;
    await subscriptionsPageWith(page, 'Doomed', 'key-doomed', 'model-haiku');
    await page.getByRole('article', { name: 'Doomed' }).getByRole('button', { name: 'Delete' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete subscription' });
    await dialog.getByText('Delete “Doomed” with its bindings?').waitFor();
    await screenshot(page, 'delete-confirm');
    await dialog.getByRole('button', { name: 'Delete Doomed' }).click();
    await page.getByText('No subscription yet.').waitFor();
    assert.deepEqual(await service.api('GET', '/api/subscriptions'), []);
    assert.deepEqual((await service.api('GET', '/api/virtual-models'))[2].subscription_ids, []);
    await screenshot(page, 'delete-done');
  });
});

// A settings file of its own: a token fixed by the environment could not be regenerated.
const settingsFile = {
  proxy_port: 23456, listen_all: false, autostart: false, log_retention_days: 30, db_size_limit_mb: 500, auth_enabled: true,
  auth_token: token, bootstrap_token_pending: false, cors_enabled: true, cors_allow_origin: '*',
  preferred_language: 'system', update_source: null, debug_mode: false,
};

describe('first-run token disclosure', () => {
  test('shows the token once and signs in with it after the acknowledgement', async () => {
    const settings = { ...settingsFile, auth_token: 'fedcba9876543210fedcba9876543210', bootstrap_token_pending: true };
    await withOwnService({ settings }, {}, async (page) => {
      await page.goto(`${service.url}/`);
      const disclosure = page.getByRole('region', { name: 'Your management token' });
      assert.equal(await disclosure.getByRole('textbox', { name: 'Management token' }).inputValue(), settings.auth_token);
      const proceed = disclosure.getByRole('button', { name: 'Continue with this token' });
      assert.equal(await proceed.isDisabled(), true);
      await screenshot(page, 'disclosure');
      await disclosure.getByLabel('I have stored the token').check();
      await proceed.click();
      await page.getByRole('heading', { name: 'Setup guide', level: 1 }).waitFor();
      assert.deepEqual(await (await fetch(`${service.url}/api/bootstrap-token`)).json(), { pending: false });
    });
  });
});

describe('token regeneration', () => {
  test('regenerating the token asks first, shows the new one and keeps this browser signed in', async () => {
    await withOwnService({ settings: settingsFile }, {}, async (page) => {
      await signIn(page, service, token);
      await goTo(page, 'Settings');
      await page.getByRole('button', { name: 'Regenerate token' }).click();
      const dialog = page.getByRole('dialog', { name: 'Regenerate token' });
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      assert.equal((await service.api('GET', '/api/settings')).auth_token, token, 'cancel changes nothing');

      await page.getByRole('button', { name: 'Regenerate token' }).click();
      await dialog.getByRole('button', { name: 'Regenerate the management token' }).click();
      const shown = page.getByRole('textbox', { name: 'Management token' });
      await shown.waitFor();
      const fresh = (await shown.inputValue()).trim();
      assert.match(fresh, /^[0-9a-f]{32}$/);
      assert.notEqual(fresh, token);
      await screenshot(page, 'settings-token-regenerated');
      const old = await fetch(`${service.url}/api/settings`, { headers: { 'x-api-key': token } });
      assert.equal(old.status, 401, 'the old token no longer opens the API');
      await goTo(page, 'Subscriptions');
      await page.getByRole('heading', { name: 'Subscriptions', level: 1 }).waitFor();
      assert.equal(await page.evaluate(() => sessionStorage.getItem('tessary.token')), fresh);
    });
  });
});

describe('ChatGPT sign-in import', () => {
  let auth;
  before(async () => {
    auth = await startMockAuth(new Map([['rt-good', { email: 'agent@example.com', accountId: 'acct-42' }]]));
  });
  after(() => auth.stop());

  test('a refused sign-in shows why; an uploaded auth.json signs the subscription in', async () => {
    await withOwnService({ env: { TESSARY_CHATGPT_AUTH_URL: auth.url } }, {}, async (page) => {
      await service.addSubscription('Placeholder', upstream, 'key-placeholder');
      await signIn(page, service, token);
      await goTo(page, 'Subscriptions');
      await page.getByRole('button', { name: 'Add subscription' }).click();
      const create = page.getByRole('dialog', { name: 'New subscription' });
      await create.getByLabel('Provider', { exact: true }).selectOption({ label: 'ChatGPT (sign-in data of the Codex CLI)' });
      await create.getByRole('button', { name: 'Create' }).click();
      const card = page.getByRole('article', { name: 'ChatGPT' });
      await card.getByRole('button', { name: 'Import ChatGPT sign-in' }).click();

      const dialog = page.getByRole('dialog', { name: 'ChatGPT sign-in data for ChatGPT' });
      const pasted = dialog.getByLabel('Sign-in data (JSON)');
      await pasted.fill('{"tokens": ');
      await dialog.getByRole('button', { name: 'Import ChatGPT sign-in' }).click();
      await dialog.getByText(/^Not JSON: /).waitFor();
      assert.equal(await pasted.getAttribute('aria-invalid'), 'true');

      await pasted.fill(JSON.stringify({ refresh_token: 'rt-revoked', account_id: 'acct-42' }));
      await dialog.getByRole('button', { name: 'Import ChatGPT sign-in' }).click();
      await dialog.getByRole('alert').waitFor();
      await screenshot(page, 'chatgpt-import-refused');
      assert.equal((await service.api('GET', '/api/subscriptions')).find((s) => s.display_name === 'ChatGPT').oauth_account, undefined);

      const file = { tokens: { refresh_token: 'rt-good', id_token: idToken('agent@example.com', 'acct-42'), access_token: 'at-old' } };
      await dialog.getByLabel('Sign-in file').setInputFiles({ name: 'auth.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(file)) });
      // The file is read asynchronously into the text box.
      await until(async () => /rt-good/.test(await pasted.inputValue()), 'the file in the text box');
      await dialog.getByRole('button', { name: 'Import ChatGPT sign-in' }).click();
      await card.getByText(/agent@example\.com · /).waitFor();
      const stored = (await service.api('GET', '/api/subscriptions')).find((s) => s.display_name === 'ChatGPT');
      assert.equal(stored.oauth_account.account_id, 'acct-42');
      assert.equal(JSON.stringify(stored).includes('rt-good'), false, 'the refresh token is never shown');
      await screenshot(page, 'chatgpt-import-done');
    });
  });
});

describe('platform sign-in', () => {
  test('the sign-in page offers the platform button when OIDC is configured', async () => {
    const idp = 'http://127.0.0.1:9/oidc';
    const env = { OIDC_CLIENT_ID: 'ui-test', OIDC_CLIENT_SECRET: 'secret', OIDC_AUTH_URI: `${idp}/auth`, OIDC_TOKEN_URI: `${idp}/token`, OIDC_USERINFO_URI: `${idp}/userinfo` };
    await withOwnService({ env }, {}, async (page) => {
      await page.goto(`${service.url}/logs`);
      const button = page.getByRole('link', { name: 'Sign in with the platform account' });
      await button.waitFor();
      assert.equal(await button.getAttribute('href'), '/auth/lazycat/start?next=%2Flogs');
      await screenshot(page, 'sign-in-platform');
    });
  });
});

describe('phone width, Chinese', () => {
  test('the dashboard fits 375 px and speaks Chinese when the setting says so', async () => {
    await withOwnService({}, { width: 375, height: 812, locale: 'en-US' }, async (page) => {
      const sub = await service.addSubscription('手机测试', upstream, 'key-phone');
      await service.bind('model-opus', [sub.id]);
      await service.api('PATCH', '/api/settings', { preferred_language: 'zh' });
      await service.proxy('model-opus');
      await rowsWritten(1);
      await signIn(page, service, token);
      await page.getByRole('heading', { name: '概览', level: 1 }).waitFor();
      await page.getByRole('img', { name: '每日请求（UTC）' }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0, 'no sideways scrolling at 375 px');
      const cut = await page.getByRole('navigation', { name: '主导航' }).getByRole('link').evaluateAll((links) => links
        .filter((a) => { const box = a.getBoundingClientRect(); return box.left < 0 || box.right > window.innerWidth; })
        .map((a) => a.textContent));
      assert.deepEqual(cut, [], 'every page tab is whole on screen');
      await screenshot(page, 'phone-dashboard-zh');
      await goTo(page, '订阅');
      await page.getByRole('article', { name: '手机测试' }).getByText('正常').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
      await screenshot(page, 'phone-subscriptions-zh');
    });
  });
});
