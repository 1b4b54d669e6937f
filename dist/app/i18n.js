// Texts in English and Chinese; the `preferred_language` setting picks one,
// "system" (or nothing yet, before sign-in) follows the browser.
import { messages } from './messages.js';

const cacheKey = 'tessary.language';
let current = 'en';

export function resolveLanguage(preferred) {
  const wanted = !preferred || preferred === 'system' ? navigator.language || 'en' : preferred;
  return wanted.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export function applyLanguage(preferred) {
  current = resolveLanguage(preferred);
  document.documentElement.lang = current === 'zh' ? 'zh-CN' : 'en';
  if (preferred) localStorage.setItem(cacheKey, preferred);
  return current;
}

// What the last signed-in visit chose, so the sign-in page speaks it too.
export const cachedPreference = () => localStorage.getItem(cacheKey);

export const language = () => current;
export const locale = () => (current === 'zh' ? 'zh-CN' : 'en');

export function t(key, params) {
  const text = messages[current][key] ?? messages.en[key] ?? key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
}
