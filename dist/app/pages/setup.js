// The first-run path: one subscription from nothing to a client that can use it.
import { html, useEffect, useState } from '../lib.js';
import { get, patch, post } from '../api.js';
import { t } from '../i18n.js';
import { linkClick } from '../router.js';
import { CopyLine, ErrorBox, Loading, useAction, useLoad } from '../components/ui.js';
import { CreateSubscriptionForm, SlotFields, slotSetter } from '../components/subscription_form.js';
import { modelIdsOf, TestResult } from './subscriptions.js';

const virtualModels = ['model-opus', 'model-sonnet', 'model-haiku', 'model-fallback'];

function Step({ number, title, active, children }) {
  return html`<section class=${`card step${active ? ' active' : ''}`} aria-labelledby=${`step-${number}`}>
    <h2 id=${`step-${number}`}><span class="position" aria-hidden="true">${number}</span> ${title}</h2>
    ${active && children}
  </section>`;
}

function TestStep({ sub, onDone }) {
  const [result, setResult] = useState(null);
  const [models, setModels] = useState(modelIdsOf(sub));
  const [slots, setSlots] = useState(sub.model_slots);
  const [note, setNote] = useState('');
  const action = useAction();
  const test = () => action.run(async () => setResult(await post(`/api/subscriptions/${sub.id}/test`)));
  const discover = () => action.run(async () => {
    const found = await post(`/api/subscriptions/${sub.id}/refresh-models`);
    if (found.kind === 'auto') {
      setModels(found.models.map((m) => m.id));
      setNote(t('sub.models_found', { count: found.models.length }));
    } else {
      setNote(t('sub.models_manual', { reason: found.reason }));
    }
  });
  const next = () => action.run(async () => {
    const changed = ['opus', 'sonnet', 'haiku'].some((s) => slots[s] !== sub.model_slots[s]);
    if (changed) await patch(`/api/subscriptions/${sub.id}`, { model_slots: slots });
    onDone();
  });
  useEffect(() => { test(); }, []);
  return html`<div class="stack">
    <div role="status">${action.busy && html`<span class="muted">${t('common.working')}</span>`}${result && html`<${TestResult} result=${result} wasDown=${false} />`}</div>
    <div class="actions wrap">
      <button type="button" onClick=${test} disabled=${action.busy}>${t('setup.test_again')}</button>
      ${sub.model_discovery.enabled && html`<button type="button" onClick=${discover} disabled=${action.busy}>${t('sub.refresh_models')}</button>`}
    </div>
    <p class="muted" role="status">${note}</p>
    <${SlotFields} idPrefix="setup-slot" slots=${slots} models=${models} onSlot=${slotSetter(setSlots)} />
    <${ErrorBox} error=${action.error} />
    <div class="actions"><button type="button" class="primary" disabled=${action.busy} onClick=${next}>${t('setup.continue')}</button></div>
  </div>`;
}

function BindStep({ sub, onDone }) {
  const [chosen, setChosen] = useState(virtualModels);
  const action = useAction();
  const toggle = (name, on) => setChosen((list) => (on ? [...list, name] : list.filter((n) => n !== name)));
  const bind = () => action.run(async () => {
    const current = await get('/api/virtual-models');
    for (const model of current.filter((m) => chosen.includes(m.name))) {
      await patch(`/api/virtual-models/${model.name}`, { mode: model.mode, subscription_ids: [...model.subscription_ids, sub.id] });
    }
    onDone();
  });
  return html`<div class="stack">
    <fieldset>
      <legend>${t('setup.bind_text', { name: sub.display_name })}</legend>
      ${virtualModels.map((name) => html`<label class="check"><input type="checkbox" checked=${chosen.includes(name)} onChange=${(e) => toggle(name, e.target.checked)} /> <span class="mono">${name}</span></label>`)}
    </fieldset>
    <${ErrorBox} error=${action.error} />
    <div class="actions"><button type="button" class="primary" disabled=${action.busy} onClick=${bind}>${t('setup.bind')}</button></div>
  </div>`;
}

function ClientStep() {
  const { data, error } = useLoad(async () => {
    const snippet = await get('/api/proxy/env-snippet');
    await post('/api/onboarding/complete');
    return snippet;
  }, []);
  if (error) return html`<${ErrorBox} error=${error} />`;
  if (!data) return html`<${Loading} />`;
  const lines = data.split('\n');
  return html`<div class="stack">
    <p>${t('setup.client_text')}</p>
    ${lines.slice(0, 2).map((line) => html`<${CopyLine} label=${line.split('=')[0].replace('export ', '')} text=${line} />`)}
    <details><summary>${t('setup.full_snippet')}</summary><${CopyLine} label=${t('setup.full_snippet')} text=${data} /><pre class="body">${data}</pre></details>
    <p><a class="button primary" href="/" onClick=${linkClick}>${t('setup.done')}</a></p>
  </div>`;
}

export function Setup() {
  const providers = useLoad(() => get('/api/providers'), []);
  const [sub, setSub] = useState(null);
  const [step, setStep] = useState(1);
  const created = (view) => { setSub(view); setStep(2); };
  return html`<div class="page-head"><h1>${t('setup.title')}</h1></div>
    <p class="muted">${t('setup.intro')}</p>
    <${ErrorBox} error=${providers.error} />
    <ol class="steps">
      <li><${Step} number="1" title=${t('setup.step_provider')} active=${step === 1}>
        ${providers.data ? html`<${CreateSubscriptionForm} providers=${providers.data} allowChatgpt=${false} submitLabel=${t('setup.create')} onCreated=${created} />` : html`<${Loading} />`}
      <//></li>
      <li><${Step} number="2" title=${t('setup.step_test')} active=${step === 2}>${sub && html`<${TestStep} sub=${sub} onDone=${() => setStep(3)} />`}<//></li>
      <li><${Step} number="3" title=${t('setup.step_bind')} active=${step === 3}>${sub && html`<${BindStep} sub=${sub} onDone=${() => setStep(4)} />`}<//></li>
      <li><${Step} number="4" title=${t('setup.step_client')} active=${step === 4}><${ClientStep} /><//></li>
    </ol>`;
}
