// Debian's Chromium through playwright-core, with a fixed viewport, locale,
// time zone and clock, and a record of page errors and CSP violations.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const screenshotDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../screenshots');
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';

export function launchBrowser() {
  return chromium.launch({ executablePath, headless: true });
}

export async function openPage(browser, { width = 1280, height = 860, locale = 'en-US' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale, timezoneId: 'UTC', colorScheme: 'light' });
  const page = await context.newPage();
  // Time stands still for the page: relative times read the same in every run.
  await page.clock.setFixedTime(Date.now());
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy|Refused to/i.test(message.text())) problems.push(`csp: ${message.text()}`);
  });
  return { context, page, problems };
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
}

// Signs in through the form, as an operator would.
export async function signIn(page, service, token) {
  await page.goto(`${service.url}/`);
  await page.getByRole('textbox', { name: 'Management token' }).fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
}
