// Small building blocks shared by the pages.
import { html, useEffect, useRef, useState } from '../lib.js';
import { t } from '../i18n.js';
import { dateTime, relative } from '../format.js';

export function ErrorBox({ error }) {
  if (!error) return null;
  return html`<div class="error-box" role="alert"><span aria-hidden="true">⚠ </span>${error.message || String(error)}</div>`;
}

export function Loading() {
  return html`<p class="muted" role="status">${t('common.loading')}</p>`;
}

// Label, control and the control's own error, tied together for screen readers.
export function Field({ id, label, error, hint, children }) {
  return html`<div class=${`field${error ? ' invalid' : ''}`}>
    <label for=${id}>${label}</label>
    ${children}
    ${hint && html`<small id=${`${id}-hint`} class="muted">${hint}</small>`}
    ${error && html`<small id=${`${id}-error`} class="field-error" role="alert">${error}</small>`}
  </div>`;
}

// The ARIA attributes a control inside a Field needs.
export function describedBy(id, error, hint) {
  const ids = [hint && `${id}-hint`, error && `${id}-error`].filter(Boolean).join(' ');
  return { 'aria-describedby': ids || undefined, 'aria-invalid': error ? 'true' : undefined };
}

// Runs an async action once at a time; keeps its error to show.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const run = async (action) => {
    setBusy(true);
    setError(null);
    try {
      return await action();
    } catch (e) {
      setError(e);
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

// Loads with `loader` whenever `deps` change; `reload` reruns it.
export function useLoad(loader, deps) {
  const [state, setState] = useState({ data: null, error: null, loading: true });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true, error: null }));
    loader().then(
      (data) => live && setState({ data, error: null, loading: false }),
      (error) => live && setState({ data: null, error, loading: false }),
    );
    return () => { live = false; };
  }, [...deps, tick]);
  return { ...state, reload: () => setTick((n) => n + 1) };
}

const health = {
  healthy: { icon: '✓', tone: 'ok' },
  rate_limited: { icon: '◔', tone: 'warn' },
  quota_exhausted: { icon: '◔', tone: 'warn' },
  transient_error: { icon: '⚠', tone: 'warn' },
  auth_failed: { icon: '✕', tone: 'bad' },
  disabled: { icon: '⊘', tone: 'off' },
};

export function isCoolingDown(sub, now = Date.now()) {
  return sub.cooldown_until !== undefined && sub.cooldown_until > now;
}

// Usable for the proxy now: enabled, healthy and out of cooldown.
export function isUsable(sub, now = Date.now()) {
  return sub.enabled && sub.state === 'healthy' && !isCoolingDown(sub, now);
}

// Health as icon and words, never colour alone.
export function HealthBadge({ sub }) {
  const look = health[sub.state] || health.transient_error;
  const cooling = isCoolingDown(sub);
  return html`<span class=${`badge ${look.tone}`}>
    <span aria-hidden="true">${look.icon}</span> ${t(`state.${sub.state}`)}
    ${cooling && html` · <span title=${dateTime(sub.cooldown_until)}>${t('state.cooling', { when: relative(sub.cooldown_until) })}</span>`}
  </span>`;
}

// A modal built on <dialog>: focus moves in, Escape closes.
export function Dialog({ title, onClose, children, wide }) {
  const ref = useRef(null);
  useEffect(() => {
    const dialog = ref.current;
    if (dialog && !dialog.open) dialog.showModal();
    return () => dialog && dialog.open && dialog.close();
  }, []);
  return html`<dialog ref=${ref} class=${wide ? 'wide' : ''} aria-labelledby="dialog-title" onClose=${onClose}>
    <header class="dialog-head">
      <h2 id="dialog-title">${title}</h2>
      <button type="button" class="icon" aria-label=${t('common.close')} onClick=${onClose}>✕</button>
    </header>
    ${children}
  </dialog>`;
}

// The end of a form in a dialog: its error, Cancel and the submit button.
export function FormEnd({ error, onCancel, disabled, label }) {
  return html`<${ErrorBox} error=${error} />
    <div class="actions">
      <button type="button" onClick=${onCancel}>${t('common.cancel')}</button>
      <button type="submit" class="primary" disabled=${disabled}>${label}</button>
    </div>`;
}

// Irreversible actions only; names the action and its target.
export function ConfirmDialog({ title, message, confirmLabel, onConfirm, onClose, busy, error }) {
  return html`<${Dialog} title=${title} onClose=${onClose}>
    <p>${message}</p>
    <${ErrorBox} error=${error} />
    <div class="actions">
      <button type="button" onClick=${onClose}>${t('common.cancel')}</button>
      <button type="button" class="danger" disabled=${busy} onClick=${onConfirm}>${confirmLabel}</button>
    </div>
  <//>`;
}

// Clipboard access needs a secure context; elsewhere the text is selected
// for the operator to copy by hand.
export function CopyLine({ label, text }) {
  const input = useRef(null);
  const [note, setNote] = useState('');
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setNote(t('common.copied'));
    } catch {
      input.current.focus();
      input.current.select();
      setNote(t('common.select_to_copy'));
    }
  };
  return html`<div class="copy-line">
    <input ref=${input} readonly value=${text} aria-label=${label} onFocus=${(e) => e.target.select()} />
    <button type="button" onClick=${copy} aria-label=${`${t('common.copy')}: ${label}`}>${t('common.copy')}</button>
    <span class="muted" role="status">${note}</span>
  </div>`;
}

export function Pager({ page, pageSize, total, onPage }) {
  const pages = Math.max(1, Math.ceil(total / pageSize));
  return html`<nav class="pager" aria-label=${t('common.paging')}>
    <button type="button" disabled=${page <= 1} onClick=${() => onPage(page - 1)}>${t('common.previous')}</button>
    <span>${t('common.page_of', { page, pages, total })}</span>
    <button type="button" disabled=${page >= pages} onClick=${() => onPage(page + 1)}>${t('common.next')}</button>
  </nav>`;
}
