import { html, useEffect, useState } from '../lib.js';
import { get, patch, post, token } from '../api.js';
import { t } from '../i18n.js';
import { ConfirmDialog, CopyLine, ErrorBox, Field, Loading, describedBy, useAction, useLoad } from '../components/ui.js';

// Every setting the form edits, with its kind; the rest are shown read-only.
const fields = [
  ['proxy_port', 'integer'], ['listen_all', 'boolean'], ['autostart', 'boolean'],
  ['log_retention_days', 'integer'], ['db_size_limit_mb', 'integer'],
  ['auth_enabled', 'boolean'], ['cors_enabled', 'boolean'], ['cors_allow_origin', 'text'],
  ['preferred_language', 'language'], ['update_source', 'text'], ['debug_mode', 'boolean'],
];
const languages = ['system', 'zh', 'en'];

// Extraction errors name the member: "...target type: proxy_port: invalid value: ...".
export function fieldErrorOf(message) {
  const match = /^[^:]*: (\w+): (.+)$/s.exec(message || '');
  return match && fields.some(([name]) => name === match[1]) ? { field: match[1], message: match[2] } : null;
}

function toDraft(settings) {
  const draft = {};
  for (const [name, kind] of fields) draft[name] = kind === 'integer' ? String(settings[name]) : settings[name] ?? '';
  return draft;
}

// Only changed members are sent; a number that is not a whole number stays here.
function patchOf(draft, settings) {
  const body = {};
  const errors = {};
  for (const [name, kind] of fields) {
    let value = draft[name];
    if (kind === 'integer') {
      if (!/^\d+$/.test(value.trim())) { errors[name] = t('settings.whole_number'); continue; }
      value = Number(value.trim());
    }
    if (name === 'update_source' && value === '' && settings.update_source === null) continue;
    if (value !== settings[name]) body[name] = value;
  }
  return { body, errors };
}

function Control({ name, kind, value, error, onChange }) {
  const id = `set-${name}`;
  const hint = t(`settings.${name}_hint`) !== `settings.${name}_hint` ? t(`settings.${name}_hint`) : undefined;
  const aria = describedBy(id, error, hint);
  if (kind === 'boolean') {
    return html`<div class=${`field check${error ? ' invalid' : ''}`}>
      <label><input id=${id} type="checkbox" checked=${value} onChange=${(e) => onChange(e.target.checked)} ...${aria} /> ${t(`settings.${name}`)}</label>
      ${hint && html`<small id=${`${id}-hint`} class="muted">${hint}</small>`}
      ${error && html`<small id=${`${id}-error`} class="field-error" role="alert">${error}</small>`}
    </div>`;
  }
  return html`<${Field} id=${id} label=${t(`settings.${name}`)} error=${error} hint=${hint}>
    ${kind === 'language'
      ? html`<select id=${id} value=${value} onChange=${(e) => onChange(e.target.value)} ...${aria}>
          ${languages.map((l) => html`<option value=${l}>${t(`language.${l}`)}</option>`)}
          ${!languages.includes(value) && html`<option value=${value}>${value}</option>`}
        </select>`
      : html`<input id=${id} type=${kind === 'integer' ? 'number' : 'text'} inputmode=${kind === 'integer' ? 'numeric' : undefined}
          value=${value} onInput=${(e) => onChange(e.target.value)} ...${aria} />`}
  <//>`;
}

function TokenSection({ settings, onRegenerated }) {
  const [confirming, setConfirming] = useState(false);
  const [shown, setShown] = useState(false);
  const action = useAction();
  const regenerate = () => action.run(async () => {
    const saved = await post('/api/settings/token/regenerate');
    // This browser signed in with the old token: keep working with the new one.
    if (token.get()) token.set(saved.auth_token);
    setConfirming(false);
    setShown(true);
    onRegenerated(saved);
  });
  const masked = `${settings.auth_token.slice(0, 4)}${'•'.repeat(12)}`;
  return html`<section class="card" aria-labelledby="token-h">
    <h2 id="token-h">${t('settings.token_title')}</h2>
    <p class="muted">${t('settings.token_text')}</p>
    ${shown ? html`<${CopyLine} label=${t('settings.token_title')} text=${settings.auth_token} />`
      : html`<p><code>${masked}</code> <button type="button" onClick=${() => setShown(true)}>${t('settings.token_show')}</button></p>`}
    <div class="actions"><button type="button" class="danger" onClick=${() => setConfirming(true)}>${t('settings.regenerate')}</button></div>
    ${confirming && html`<${ConfirmDialog} title=${t('settings.regenerate')} message=${t('settings.regenerate_message')}
      confirmLabel=${t('settings.regenerate_confirm')} onConfirm=${regenerate} onClose=${() => setConfirming(false)} busy=${action.busy} error=${action.error} />`}
  </section>`;
}

export function Settings({ onLanguage }) {
  const { data, error, loading, reload } = useLoad(() => get('/api/settings'), []);
  const [settings, setSettings] = useState(null);
  const [draft, setDraft] = useState(null);
  const [errors, setErrors] = useState({});
  const [note, setNote] = useState('');
  const action = useAction();
  useEffect(() => { if (data) { setSettings(data); setDraft(toDraft(data)); } }, [data]);

  if (!settings || !draft) return html`<h1>${t('nav.settings')}</h1><${ErrorBox} error=${error} />${loading && html`<${Loading} />`}`;

  const submit = (event) => {
    event.preventDefault();
    setNote('');
    const { body, errors: local } = patchOf(draft, settings);
    setErrors(local);
    if (Object.keys(local).length) return;
    action.run(async () => {
      try {
        const saved = await patch('/api/settings', body);
        setSettings(saved);
        setDraft(toDraft(saved));
        setNote(t('common.saved'));
        if ('preferred_language' in body) onLanguage(saved.preferred_language);
      } catch (e) {
        const field = fieldErrorOf(e.message);
        if (!field) throw e;
        setErrors({ [field.field]: field.message });
      }
    });
  };
  const set = (name) => (value) => setDraft((d) => ({ ...d, [name]: value }));
  const group = (names) => fields.filter(([n]) => names.includes(n)).map(([name, kind]) =>
    html`<${Control} name=${name} kind=${kind} value=${draft[name]} error=${errors[name]} onChange=${set(name)} />`);

  return html`<div class="page-head">
      <h1>${t('nav.settings')}</h1>
      <button type="button" onClick=${reload} disabled=${loading}>${t('common.refresh')}</button>
    </div>
    <form class="stack" onSubmit=${submit} noValidate>
      <div class="grid two">
        <fieldset class="card"><legend>${t('settings.network')}</legend>${group(['proxy_port', 'listen_all', 'autostart', 'auth_enabled', 'cors_enabled', 'cors_allow_origin'])}</fieldset>
        <fieldset class="card"><legend>${t('settings.storage')}</legend>${group(['log_retention_days', 'db_size_limit_mb', 'debug_mode'])}</fieldset>
        <fieldset class="card"><legend>${t('settings.general')}</legend>${group(['preferred_language', 'update_source'])}</fieldset>
      </div>
      <${ErrorBox} error=${action.error} />
      <div class="actions">
        <span class="muted grow" role="status">${note}</span>
        <button type="submit" class="primary" disabled=${action.busy}>${t('common.save')}</button>
      </div>
    </form>
    <${TokenSection} settings=${settings} onRegenerated=${(saved) => { setSettings(saved); setDraft(toDraft(saved)); }} />`;
}
