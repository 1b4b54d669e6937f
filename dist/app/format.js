import { locale, t } from './i18n.js';

const day = 86400000;

export const integer = (n) => (n === null || n === undefined ? '—' : new Intl.NumberFormat(locale()).format(n));

export function compact(n) {
  if (n === null || n === undefined) return '—';
  return new Intl.NumberFormat(locale(), { notation: 'compact', maximumFractionDigits: 1 }).format(n);
}

export const percent = (n) => (n === null || n === undefined ? '—' : `${n.toFixed(1)} %`);

export function duration(ms) {
  if (ms === null || ms === undefined) return '—';
  if (ms < 1000) return `${Math.round(ms)} ms`;
  return `${(ms / 1000).toFixed(ms < 10000 ? 2 : 1)} s`;
}

export const dateTime = (ms) =>
  new Intl.DateTimeFormat(locale(), { dateStyle: 'medium', timeStyle: 'medium' }).format(new Date(ms));

// Statistics days are UTC midnights: shown as UTC dates.
export const utcDay = (ms) =>
  new Intl.DateTimeFormat(locale(), { month: 'short', day: 'numeric', timeZone: 'UTC' }).format(new Date(ms));

export const utcDate = (ms) =>
  new Intl.DateTimeFormat(locale(), { dateStyle: 'medium', timeZone: 'UTC' }).format(new Date(ms));

export function relative(ms, now = Date.now()) {
  const seconds = Math.round((ms - now) / 1000);
  const format = new Intl.RelativeTimeFormat(locale(), { numeric: 'auto' });
  if (Math.abs(seconds) < 60) return format.format(seconds, 'second');
  const minutes = Math.round(seconds / 60);
  if (Math.abs(minutes) < 60) return format.format(minutes, 'minute');
  const hours = Math.round(minutes / 60);
  if (Math.abs(hours) < 48) return format.format(hours, 'hour');
  return format.format(Math.round(ms / day - now / day), 'day');
}

export const todayUtc = (now = Date.now()) => Math.floor(now / day) * day;
export const dayMs = day;

export function tokens(input, output) {
  return t('format.tokens', { input: compact(input ?? 0), output: compact(output ?? 0) });
}
