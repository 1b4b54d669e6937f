import { html, useEffect, useLayoutEffect, useRef, useState } from '../lib.js';
import { get, patch } from '../api.js';
import { t } from '../i18n.js';
import { ErrorBox, Field, HealthBadge, Loading, isUsable, useAction, useLoad } from '../components/ui.js';

const loadAll = () => Promise.all([get('/api/virtual-models'), get('/api/subscriptions')])
  .then(([models, subscriptions]) => ({ models, subscriptions }));

export function move(list, index, offset) {
  const target = index + offset;
  if (target < 0 || target >= list.length) return list;
  const copy = [...list];
  [copy[index], copy[target]] = [copy[target], copy[index]];
  return copy;
}

// Why requests to this model fail now: every bound candidate is out of service.
function Unavailable({ ids, byId }) {
  if (ids.length === 0) return html`<p class="warning" role="note"><span aria-hidden="true">⚠ </span>${t('vm.none_bound')}</p>`;
  const bound = ids.map((id) => byId.get(id)).filter(Boolean);
  if (bound.some((s) => isUsable(s))) return null;
  return html`<details class="warning" open>
    <summary><span aria-hidden="true">⚠ </span>${t('vm.unavailable')}</summary>
    <ul class="plain">${bound.map((s) => html`<li><strong>${s.display_name}</strong>: <${HealthBadge} sub=${s} />
      ${s.last_error_message && html` — <span class="error-text">${s.last_error_message}</span>`}</li>`)}</ul>
  </details>`;
}

function ModelCard({ model, subscriptions, onSaved }) {
  const [mode, setMode] = useState(model.mode);
  const [ids, setIds] = useState(model.subscription_ids);
  const [adding, setAdding] = useState('');
  const [note, setNote] = useState('');
  const [moved, setMoved] = useState(null);
  const card = useRef(null);
  const action = useAction();
  // Keep the keyboard on the moved item; a button that just became disabled
  // would drop the focus, so its opposite takes it. A layout effect moves the
  // focus in the same commit that announces the move, not a frame later.
  useLayoutEffect(() => {
    if (!moved) return;
    const button = (dir) => card.current.querySelector(`[data-id="${moved.id}"][data-dir="${dir}"]`);
    const same = button(moved.dir);
    (same && !same.disabled ? same : button(moved.dir === 'up' ? 'down' : 'up')).focus();
  }, [moved]);
  // Another card's save reloads every model: keep this card's unsaved edits
  // unless its own saved state changed.
  useEffect(() => { setMode(model.mode); setIds(model.subscription_ids); }, [model.mode, model.subscription_ids.join()]);

  const byId = new Map(subscriptions.map((s) => [s.id, s]));
  const candidates = subscriptions.filter((s) => !ids.includes(s.id));
  const changed = mode !== model.mode || ids.join() !== model.subscription_ids.join();
  const name = model.name;
  const nameOf = (id) => (byId.get(id) ? byId.get(id).display_name : id);

  const reorder = (index, offset) => {
    const next = move(ids, index, offset);
    setIds(next);
    setMoved({ id: ids[index], dir: offset < 0 ? 'up' : 'down' });
    setNote(t('vm.moved', { name: nameOf(ids[index]), position: next.indexOf(ids[index]) + 1, count: next.length }));
  };
  const add = () => {
    if (!adding) return;
    setIds([...ids, adding]);
    setNote(t('vm.added', { name: nameOf(adding) }));
    setAdding('');
  };
  const save = () => action.run(async () => {
    await patch(`/api/virtual-models/${name}`, { mode, subscription_ids: ids });
    setNote(t('common.saved'));
    onSaved();
  });

  return html`<section class="card vm" ref=${card} aria-labelledby=${`${name}-h`}>
    <header class="sub-head">
      <h2 id=${`${name}-h`} class="mono">${name}</h2>
      <${Field} id=${`${name}-mode`} label=${t('vm.mode')}>
        <select id=${`${name}-mode`} value=${mode} onChange=${(e) => setMode(e.target.value)}>
          <option value="sequential">${t('vm.sequential')}</option>
          <option value="round_robin">${t('vm.round_robin')}</option>
        </select>
      <//>
    </header>
    <${Unavailable} ids=${model.subscription_ids} byId=${byId} />
    <ol class="bindings" aria-label=${t('vm.order', { name })}>
      ${ids.map((id, index) => {
        const sub = byId.get(id);
        const label = nameOf(id);
        return html`<li key=${id}>
          <span class="position" aria-hidden="true">${index + 1}</span>
          <span class="grow">${label} ${sub && html`<${HealthBadge} sub=${sub} />`}</span>
          <span class="actions">
            <button type="button" class="icon" data-id=${id} data-dir="up" aria-label=${t('vm.move_up', { name: label })} disabled=${index === 0} onClick=${() => reorder(index, -1)}>↑</button>
            <button type="button" class="icon" data-id=${id} data-dir="down" aria-label=${t('vm.move_down', { name: label })} disabled=${index === ids.length - 1} onClick=${() => reorder(index, 1)}>↓</button>
            <button type="button" class="icon" aria-label=${t('vm.remove', { name: label })} onClick=${() => { setIds(ids.filter((x) => x !== id)); setNote(t('vm.removed', { name: label })); }}>✕</button>
          </span>
        </li>`;
      })}
    </ol>
    ${candidates.length > 0 && html`<div class="add-row">
      <label for=${`${name}-add`}>${t('vm.add_label')}</label>
      <select id=${`${name}-add`} value=${adding} onChange=${(e) => setAdding(e.target.value)}>
        <option value="">${t('vm.choose')}</option>
        ${candidates.map((s) => html`<option value=${s.id}>${s.display_name}</option>`)}
      </select>
      <button type="button" disabled=${!adding} onClick=${add}>${t('vm.add')}</button>
    </div>`}
    <${ErrorBox} error=${action.error} />
    <div class="actions">
      <span class="muted grow" role="status">${note}</span>
      <button type="button" disabled=${!changed || action.busy} onClick=${() => { setMode(model.mode); setIds(model.subscription_ids); setNote(''); }}>${t('common.reset')}</button>
      <button type="button" class="primary" disabled=${!changed || action.busy} onClick=${save}>${t('vm.save', { name })}</button>
    </div>
  </section>`;
}

export function VirtualModels() {
  const { data, error, loading, reload } = useLoad(loadAll, []);
  return html`<div class="page-head">
      <h1>${t('nav.virtual_models')}</h1>
      <button type="button" onClick=${reload} disabled=${loading}>${t('common.refresh')}</button>
    </div>
    <p class="muted">${t('vm.intro')}</p>
    <${ErrorBox} error=${error} />
    ${!data && loading && html`<${Loading} />`}
    ${data && html`<div class="grid two">${data.models.map((m) => html`<${ModelCard} key=${m.name} model=${m} subscriptions=${data.subscriptions} onSaved=${reload} />`)}</div>`}`;
}
