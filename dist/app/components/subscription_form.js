// Creating a subscription: from the catalogue, custom, or a ChatGPT account
// (created with an empty key; its sign-in data is imported afterwards).
import { html, useState } from '../lib.js';
import { post } from '../api.js';
import { t } from '../i18n.js';
import { ErrorBox, Field, describedBy, useAction } from './ui.js';

export const slotNames = ['opus', 'sonnet', 'haiku'];
export const customId = '__custom__';
export const chatgptId = 'openai_codex';
const chatgptSource = { kind: 'from_template', provider_id: chatgptId, endpoint_id: 'chatgpt_subscription' };
const chatgptModel = 'gpt-5.5';

export function defaultSlots(examples) {
  const pick = (i) => examples[Math.min(i, examples.length - 1)] || '';
  return { opus: pick(0), sonnet: pick(0), haiku: pick(examples.length > 2 ? 2 : 1) };
}

// Slot inputs with the known models offered as suggestions.
export function SlotFields({ idPrefix, slots, models, onSlot }) {
  const list = `${idPrefix}-models`;
  return html`<fieldset class="slots">
    <legend>${t('sub.slots')}</legend>
    <datalist id=${list}>${models.map((m) => html`<option value=${m} />`)}</datalist>
    ${slotNames.map((slot) => html`<${Field} id=${`${idPrefix}-${slot}`} label=${t(`slot.${slot}`)}>
      <input id=${`${idPrefix}-${slot}`} list=${list} required value=${slots[slot]}
        onInput=${(e) => onSlot(slot, e.target.value)} />
    <//>`)}
  </fieldset>`;
}

export function ConnectionFields({ idPrefix, connection, onField }) {
  const set = (key) => (e) => onField(key, e.target.value);
  return html`<fieldset>
    <legend>${t('sub.connection')}</legend>
    <${Field} id=${`${idPrefix}-pname`} label=${t('sub.provider_name')}>
      <input id=${`${idPrefix}-pname`} required value=${connection.provider_display_name} onInput=${set('provider_display_name')} />
    <//>
    <${Field} id=${`${idPrefix}-base`} label=${t('sub.base_url')} hint="https://api.example.com">
      <input id=${`${idPrefix}-base`} type="url" required value=${connection.base_url} onInput=${set('base_url')} ...${describedBy(`${idPrefix}-base`, null, true)} />
    <//>
    <${Field} id=${`${idPrefix}-path`} label=${t('sub.messages_path')}>
      <input id=${`${idPrefix}-path`} required value=${connection.messages_path} onInput=${set('messages_path')} />
    <//>
    <${Field} id=${`${idPrefix}-header`} label=${t('sub.auth_header')}>
      <input id=${`${idPrefix}-header`} required value=${connection.auth_header_name} onInput=${set('auth_header_name')} />
    <//>
    <${Field} id=${`${idPrefix}-format`} label=${t('sub.auth_format')}>
      <select id=${`${idPrefix}-format`} value=${connection.auth_header_format} onChange=${set('auth_header_format')}>
        <option value="raw">${t('sub.format_raw')}</option>
        <option value="bearer">${t('sub.format_bearer')}</option>
      </select>
    <//>
  </fieldset>`;
}

// For a component that keeps the slots in a state of their own.
export const slotSetter = (setSlots) => (slot, value) => setSlots((slots) => ({ ...slots, [slot]: value }));

export const emptyConnection = {
  provider_display_name: '', base_url: 'https://', messages_path: '/v1/messages', auth_header_name: 'x-api-key', auth_header_format: 'raw',
};

function sourceOf(form, provider) {
  if (form.providerId === customId) return { kind: 'custom', ...form.connection };
  if (form.providerId === chatgptId) return chatgptSource;
  return { kind: 'from_template', provider_id: provider.id, endpoint_id: form.endpointId };
}

export function CreateSubscriptionForm({ providers, onCreated, submitLabel, allowChatgpt = true }) {
  const first = providers[0];
  const [form, setForm] = useState({
    providerId: first ? first.id : customId,
    endpointId: first ? first.default_endpoint || first.endpoints[0].id : '',
    name: first ? first.display_name : '',
    key: '',
    slots: defaultSlots(first ? first.model_discovery.example_models : []),
    connection: emptyConnection,
  });
  const action = useAction();
  const provider = providers.find((p) => p.id === form.providerId);
  const isChatgpt = form.providerId === chatgptId;

  const chooseProvider = (id) => {
    const chosen = providers.find((p) => p.id === id);
    setForm((f) => ({
      ...f,
      providerId: id,
      endpointId: chosen ? chosen.default_endpoint || chosen.endpoints[0].id : '',
      name: chosen ? chosen.display_name : id === chatgptId ? 'ChatGPT' : '',
      slots: id === chatgptId ? { opus: chatgptModel, sonnet: chatgptModel, haiku: chatgptModel } : defaultSlots(chosen ? chosen.model_discovery.example_models : []),
    }));
  };
  const submit = (event) => {
    event.preventDefault();
    action.run(async () => {
      const body = { source: sourceOf(form, provider), display_name: form.name.trim(), api_key: isChatgpt ? '' : form.key.trim(), model_slots: form.slots };
      onCreated(await post('/api/subscriptions', body));
    });
  };
  const endpoint = provider && provider.endpoints.find((e) => e.id === form.endpointId);

  return html`<form class="stack" onSubmit=${submit}>
    <${Field} id="new-provider" label=${t('sub.provider')}>
      <select id="new-provider" value=${form.providerId} onChange=${(e) => chooseProvider(e.target.value)}>
        ${providers.map((p) => html`<option value=${p.id}>${p.display_name}</option>`)}
        ${allowChatgpt && html`<option value=${chatgptId}>${t('sub.chatgpt_provider')}</option>`}
        <option value=${customId}>${t('sub.custom_provider')}</option>
      </select>
    <//>
    ${provider && provider.description && html`<p class="muted">${provider.description}</p>`}
    ${provider && html`<${Field} id="new-endpoint" label=${t('sub.endpoint')} hint=${endpoint && `${endpoint.base_url}${endpoint.messages_path}`}>
      <select id="new-endpoint" value=${form.endpointId} onChange=${(e) => setForm((f) => ({ ...f, endpointId: e.target.value }))} ...${describedBy('new-endpoint', null, true)}>
        ${provider.endpoints.map((e) => html`<option value=${e.id}>${e.label}</option>`)}
      </select>
    <//>`}
    ${form.providerId === customId && html`<${ConnectionFields} idPrefix="new" connection=${form.connection} onField=${(key, value) => setForm((f) => ({ ...f, connection: { ...f.connection, [key]: value } }))} />`}
    <${Field} id="new-name" label=${t('sub.display_name')}>
      <input id="new-name" required value=${form.name} onInput=${(e) => setForm((f) => ({ ...f, name: e.target.value }))} />
    <//>
    ${isChatgpt
      ? html`<p class="muted">${t('sub.chatgpt_hint')}</p>`
      : html`<${Field} id="new-key" label=${t('sub.api_key')} hint=${provider && provider.api_key_url ? t('sub.key_where', { url: provider.api_key_url }) : undefined}>
          <input id="new-key" type="password" autocomplete="off" required value=${form.key} onInput=${(e) => setForm((f) => ({ ...f, key: e.target.value }))} ...${describedBy('new-key', null, provider && provider.api_key_url)} />
        <//>`}
    <${SlotFields} idPrefix="new-slot" slots=${form.slots} models=${provider ? provider.model_discovery.example_models : []}
      onSlot=${(slot, value) => setForm((f) => ({ ...f, slots: { ...f.slots, [slot]: value } }))} />
    <${ErrorBox} error=${action.error} />
    <div class="actions"><button type="submit" class="primary" disabled=${action.busy}>${submitLabel}</button></div>
  </form>`;
}
