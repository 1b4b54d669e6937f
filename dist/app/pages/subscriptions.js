import { html, useState } from '../lib.js';
import { del, get, patch, post } from '../api.js';
import { t } from '../i18n.js';
import { dateTime } from '../format.js';
import { linkClick } from '../router.js';
import { ConfirmDialog, Dialog, ErrorBox, Field, FormEnd, HealthBadge, Loading, describedBy, isUsable, useAction, useLoad } from '../components/ui.js';
import { ConnectionFields, CreateSubscriptionForm, SlotFields, slotSetter } from '../components/subscription_form.js';

const loadAll = () => Promise.all([get('/api/subscriptions'), get('/api/providers')])
  .then(([subscriptions, providers]) => ({ subscriptions, providers }));

export const modelIdsOf = (sub) => (sub.model_cache ? sub.model_cache.models.map((m) => m.id) : sub.model_discovery.example_models);

// `wasDown`: the subscription was out of service before the test.
export function TestResult({ result, wasDown = true }) {
  const mark = result.ok ? '✓' : '✕';
  return html`<p class=${`result ${result.ok ? 'ok' : 'bad'}`}>
    <span aria-hidden="true">${mark} </span>${result.ok ? t('sub.test_ok') : t('sub.test_failed')}
    ${result.http_status !== undefined && ` · HTTP ${result.http_status}`} · ${t('sub.test_model', { model: result.model_used })}:
    ${' '}${result.message}${result.state_reset && wasDown ? ` · ${t('sub.state_reset')}` : ''}
  </p>`;
}

function EditDialog({ sub, providers, onClose, onSaved }) {
  const provider = providers.find((p) => p.id === sub.provider_id);
  const [name, setName] = useState(sub.display_name);
  const [slots, setSlots] = useState(sub.model_slots);
  const [endpointId, setEndpointId] = useState(sub.endpoint_id);
  const [connection, setConnection] = useState({
    provider_display_name: sub.provider_display_name, base_url: sub.base_url, messages_path: sub.messages_path,
    auth_header_name: sub.auth_header_name, auth_header_format: sub.auth_header_format,
  });
  const action = useAction();
  const submit = (event) => {
    event.preventDefault();
    const body = { display_name: name.trim(), model_slots: slots };
    if (sub.is_user_defined) body.connection = connection;
    else if (endpointId !== sub.endpoint_id) body.endpoint_id = endpointId;
    action.run(async () => onSaved(await patch(`/api/subscriptions/${sub.id}`, body)));
  };
  return html`<${Dialog} title=${t('sub.edit_title', { name: sub.display_name })} onClose=${onClose} wide>
    <form class="stack" onSubmit=${submit}>
      <${Field} id="edit-name" label=${t('sub.display_name')}>
        <input id="edit-name" required value=${name} onInput=${(e) => setName(e.target.value)} />
      <//>
      ${provider && html`<${Field} id="edit-endpoint" label=${t('sub.endpoint')}>
        <select id="edit-endpoint" value=${endpointId} onChange=${(e) => setEndpointId(e.target.value)}>
          ${provider.endpoints.map((e) => html`<option value=${e.id}>${e.label}</option>`)}
        </select>
      <//>`}
      ${sub.is_user_defined && html`<${ConnectionFields} idPrefix="edit" connection=${connection} onField=${(key, value) => setConnection((c) => ({ ...c, [key]: value }))} />`}
      <${SlotFields} idPrefix="edit-slot" slots=${slots} models=${modelIdsOf(sub)} onSlot=${slotSetter(setSlots)} />
      <${FormEnd} error=${action.error} onCancel=${onClose} disabled=${action.busy} label=${t('common.save')} />
    </form>
  <//>`;
}

function KeyDialog({ sub, onClose, onSaved }) {
  const [key, setKey] = useState('');
  const action = useAction();
  const submit = (event) => {
    event.preventDefault();
    action.run(async () => {
      await post(`/api/subscriptions/${sub.id}/api-key`, { new_key: key.trim() });
      onSaved();
    });
  };
  return html`<${Dialog} title=${t('sub.key_title', { name: sub.display_name })} onClose=${onClose}>
    <form class="stack" onSubmit=${submit}>
      <${Field} id="replace-key" label=${t('sub.new_key')}>
        <input id="replace-key" type="password" autocomplete="off" required value=${key} onInput=${(e) => setKey(e.target.value)} />
      <//>
      <${FormEnd} error=${action.error} onCancel=${onClose} disabled=${action.busy || !key.trim()} label=${t('sub.replace_key')} />
    </form>
  <//>`;
}

// The Codex CLI's auth.json, or {refresh_token, account_id, email}: pasted or read from a file.
function ChatgptDialog({ sub, onClose, onSaved }) {
  const [text, setText] = useState('');
  const [parseError, setParseError] = useState('');
  const action = useAction();
  const readFile = async (event) => {
    const file = event.target.files[0];
    if (file) setText(await file.text());
  };
  const submit = (event) => {
    event.preventDefault();
    let body;
    try {
      body = JSON.parse(text);
    } catch (e) {
      setParseError(t('sub.chatgpt_not_json', { reason: e.message }));
      return;
    }
    setParseError('');
    action.run(async () => {
      await post(`/api/subscriptions/${sub.id}/chatgpt-credentials`, body);
      onSaved();
    });
  };
  return html`<${Dialog} title=${t('sub.chatgpt_title', { name: sub.display_name })} onClose=${onClose} wide>
    <form class="stack" onSubmit=${submit}>
      <p class="muted">${t('sub.chatgpt_import_hint')}</p>
      <${Field} id="chatgpt-file" label=${t('sub.chatgpt_file')}>
        <input id="chatgpt-file" type="file" accept=".json,application/json" onChange=${readFile} />
      <//>
      <${Field} id="chatgpt-text" label=${t('sub.chatgpt_paste')} error=${parseError}>
        <textarea id="chatgpt-text" rows="8" required value=${text} onInput=${(e) => setText(e.target.value)} ...${describedBy('chatgpt-text', parseError)}></textarea>
      <//>
      <${FormEnd} error=${action.error} onCancel=${onClose} disabled=${action.busy || !text.trim()} label=${t('sub.chatgpt_import')} />
    </form>
  <//>`;
}

function DeleteDialog({ sub, onClose, onDeleted }) {
  const action = useAction();
  const confirm = () => action.run(async () => {
    await del(`/api/subscriptions/${sub.id}`);
    onDeleted();
  });
  return html`<${ConfirmDialog} title=${t('sub.delete_title')} message=${t('sub.delete_message', { name: sub.display_name })}
    confirmLabel=${t('sub.delete_confirm', { name: sub.display_name })} onConfirm=${confirm} onClose=${onClose} busy=${action.busy} error=${action.error} />`;
}

function SubscriptionCard({ sub, onOpen, onChanged }) {
  const [result, setResult] = useState(null);
  const action = useAction();
  const test = () => action.run(async () => {
    const wasDown = !isUsable(sub);
    setResult({ kind: 'test', value: await post(`/api/subscriptions/${sub.id}/test`), wasDown });
    onChanged();
  });
  const refresh = () => action.run(async () => {
    setResult({ kind: 'models', value: await post(`/api/subscriptions/${sub.id}/refresh-models`) });
    onChanged();
  });
  const toggle = () => action.run(async () => {
    await post(`/api/subscriptions/${sub.id}/enabled`, { enabled: !sub.enabled });
    onChanged();
  });
  const headingId = `sub-${sub.id}`;
  return html`<article class="card sub" aria-labelledby=${headingId}>
    <header class="sub-head">
      <h2 id=${headingId}>${sub.display_name}</h2>
      <${HealthBadge} sub=${sub} />
    </header>
    <dl class="facts">
      <div><dt>${t('sub.provider')}</dt><dd>${sub.provider_display_name}${sub.is_user_defined ? '' : ` · ${sub.endpoint_id}`}</dd></div>
      <div><dt>${t('sub.endpoint')}</dt><dd class="mono">${sub.base_url}${sub.messages_path}</dd></div>
      <div><dt>${t('sub.slots')}</dt><dd>${['opus', 'sonnet', 'haiku'].map((s) => `${s}: ${sub.model_slots[s]}`).join(' · ')}</dd></div>
      <div><dt>${t('sub.referenced_by')}</dt><dd>${sub.referenced_by.length ? sub.referenced_by.join(', ') : t('sub.unbound')}</dd></div>
      ${sub.last_error_message && html`<div><dt>${t('sub.last_error')}</dt><dd class="error-text">${sub.last_error_message}</dd></div>`}
      ${sub.oauth_account && html`<div><dt>${t('sub.chatgpt_account')}</dt><dd>${sub.oauth_account.email || sub.oauth_account.account_id} · ${dateTime(sub.oauth_account.authenticated_at)}</dd></div>`}
    </dl>
    <div class="actions wrap" role="group" aria-label=${t('sub.actions_for', { name: sub.display_name })}>
      <button type="button" onClick=${test} disabled=${action.busy}>${t('sub.test')}</button>
      <button type="button" onClick=${toggle} disabled=${action.busy}>${sub.enabled ? t('sub.disable') : t('sub.enable')}</button>
      ${sub.auth_type === 'chatgpt_oauth'
        ? html`<button type="button" onClick=${() => onOpen('chatgpt', sub)}>${t('sub.chatgpt_import')}</button>`
        : html`<button type="button" onClick=${() => onOpen('key', sub)}>${t('sub.replace_key')}</button>`}
      <button type="button" onClick=${() => onOpen('edit', sub)}>${t('common.edit')}</button>
      <button type="button" onClick=${refresh} disabled=${action.busy}>${t('sub.refresh_models')}</button>
      <button type="button" class="danger" onClick=${() => onOpen('delete', sub)}>${t('common.delete')}</button>
    </div>
    <div role="status">
      ${action.busy && html`<span class="muted">${t('common.working')}</span>`}
      ${result && result.kind === 'test' && html`<${TestResult} result=${result.value} wasDown=${result.wasDown} />`}
      ${result && result.kind === 'models' && html`<p class="result">${result.value.kind === 'auto'
        ? t('sub.models_found', { count: result.value.models.length })
        : t('sub.models_manual', { reason: result.value.reason })}</p>`}
    </div>
    <${ErrorBox} error=${action.error} />
  </article>`;
}

export function Subscriptions() {
  const { data, error, loading, reload } = useLoad(loadAll, []);
  const [open, setOpen] = useState(null);
  const close = () => setOpen(null);
  const done = () => { close(); reload(); };
  const dialogs = {
    create: () => html`<${Dialog} title=${t('sub.add_title')} onClose=${close} wide>
      <${CreateSubscriptionForm} providers=${data.providers} submitLabel=${t('sub.create')} onCreated=${done} />
    <//>`,
    edit: (sub) => html`<${EditDialog} sub=${sub} providers=${data.providers} onClose=${close} onSaved=${done} />`,
    key: (sub) => html`<${KeyDialog} sub=${sub} onClose=${close} onSaved=${done} />`,
    chatgpt: (sub) => html`<${ChatgptDialog} sub=${sub} onClose=${close} onSaved=${done} />`,
    delete: (sub) => html`<${DeleteDialog} sub=${sub} onClose=${close} onDeleted=${done} />`,
  };
  return html`<div class="page-head">
      <h1>${t('nav.subscriptions')}</h1>
      <div class="actions">
        <button type="button" onClick=${reload} disabled=${loading}>${t('common.refresh')}</button>
        <button type="button" class="primary" disabled=${!data} onClick=${() => setOpen({ kind: 'create' })}>${t('sub.add')}</button>
      </div>
    </div>
    <${ErrorBox} error=${error} />
    ${!data && loading && html`<${Loading} />`}
    ${data && data.subscriptions.length === 0 && html`<p class="card">${t('sub.none')} <a href="/setup" onClick=${linkClick}>${t('nav.setup')}</a></p>`}
    ${data && html`<div class="cards">${data.subscriptions.map((sub) => html`<${SubscriptionCard} key=${sub.id} sub=${sub}
      onOpen=${(kind, target) => setOpen({ kind, sub: target })} onChanged=${reload} />`)}</div>`}
    ${open && data && dialogs[open.kind](open.sub)}`;
}
