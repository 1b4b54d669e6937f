import { html, useState } from '../lib.js';
import { get, query } from '../api.js';
import { t } from '../i18n.js';
import { dateTime, duration, integer } from '../format.js';
import { Dialog, ErrorBox, Loading, Pager, useLoad } from '../components/ui.js';

const pageSize = 50;
const virtualModels = ['model-opus', 'model-sonnet', 'model-haiku', 'model-fallback'];

function FilterSelect({ id, label, value, options, onChange }) {
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <select id=${id} value=${value} onChange=${(e) => onChange(e.target.value)}>
      <option value="">${t('logs.any')}</option>
      ${options.map(([v, text]) => html`<option value=${v}>${text}</option>`)}
    </select>
  </div>`;
}

function Body({ text }) {
  let shown = text;
  try { shown = JSON.stringify(JSON.parse(text), null, 2); } catch { /* not JSON: as it came */ }
  return html`<pre class="body">${shown}</pre>`;
}

function RequestDetail({ row, subName, onClose }) {
  const facts = [
    [t('logs.time'), dateTime(row.timestamp)],
    [t('logs.virtual_model'), row.virtual_model_name],
    [t('logs.subscription'), subName(row.subscription_id)],
    [t('logs.provider'), `${row.provider_id} · ${row.endpoint_id}`],
    [t('logs.model'), row.real_model_name + (row.response_model_name ? ` → ${row.response_model_name}` : '')],
    [t('logs.status'), `${t(`status.${row.status}`)}${row.http_status !== null ? ` · HTTP ${row.http_status}` : ''}`],
    [t('logs.streaming'), row.is_streaming ? t('common.yes') : t('common.no')],
    [t('logs.latency'), duration(row.total_latency_ms)],
    [t('logs.tokens_in_out'), `${integer(row.input_tokens)} / ${integer(row.output_tokens)}`],
    [t('logs.cache_tokens'), `${integer(row.cache_creation_tokens)} / ${integer(row.cache_read_tokens)}`],
    [t('logs.request_id'), row.id],
  ];
  return html`<${Dialog} title=${t('logs.request_detail')} onClose=${onClose} wide>
    <dl class="facts">${facts.map(([k, v]) => html`<div><dt>${k}</dt><dd>${v}</dd></div>`)}</dl>
    <h3>${t('logs.error_message')}</h3>
    ${row.error_message ? html`<p class="error-text">${row.error_message}</p>` : html`<p class="muted">${t('logs.none')}</p>`}
    <h3>${t('logs.upstream_body')}</h3>
    ${row.upstream_response_body ? html`<${Body} text=${row.upstream_response_body} />` : html`<p class="muted">${t('logs.none')}</p>`}
  <//>`;
}

function RequestLog({ subscriptions }) {
  const [filters, setFilters] = useState({ virtual_model_name: '', subscription_id: '', status: '' });
  const [page, setPage] = useState(1);
  const [detail, setDetail] = useState(null);
  const { data, error, loading, reload } = useLoad(
    () => get(`/api/requests${query({ ...filters, page, page_size: pageSize })}`), [filters, page]);
  const names = new Map(subscriptions.map((s) => [s.id, s.display_name]));
  const subName = (id) => names.get(id) || t('logs.deleted_subscription');
  const filter = (key) => (value) => { setFilters((f) => ({ ...f, [key]: value })); setPage(1); };

  return html`<div class="filters">
      <${FilterSelect} id="f-model" label=${t('logs.virtual_model')} value=${filters.virtual_model_name} options=${virtualModels.map((m) => [m, m])} onChange=${filter('virtual_model_name')} />
      <${FilterSelect} id="f-sub" label=${t('logs.subscription')} value=${filters.subscription_id} options=${subscriptions.map((s) => [s.id, s.display_name])} onChange=${filter('subscription_id')} />
      <${FilterSelect} id="f-status" label=${t('logs.status')} value=${filters.status} options=${['success', 'error', 'timeout'].map((s) => [s, t(`status.${s}`)])} onChange=${filter('status')} />
      <button type="button" onClick=${reload} disabled=${loading}>${t('common.refresh')}</button>
    </div>
    <${ErrorBox} error=${error} />
    ${!data && loading && html`<${Loading} />`}
    ${data && html`<div class="table-scroll"><table class="log">
      <caption class="visually-hidden">${t('logs.requests')}</caption>
      <thead><tr>
        <th scope="col">${t('logs.time')}</th><th scope="col">${t('logs.virtual_model')}</th><th scope="col">${t('logs.subscription')}</th>
        <th scope="col">${t('logs.status')}</th><th scope="col">${t('logs.latency')}</th><th scope="col">${t('logs.tokens_in_out')}</th><th scope="col"><span class="visually-hidden">${t('logs.detail')}</span></th>
      </tr></thead>
      <tbody>${data.items.map((row) => html`<tr key=${row.id}>
        <td>${dateTime(row.timestamp)}</td>
        <td class="mono">${row.virtual_model_name}</td>
        <td>${subName(row.subscription_id)}</td>
        <td><span class=${`badge ${row.status === 'success' ? 'ok' : 'bad'}`}><span aria-hidden="true">${row.status === 'success' ? '✓' : '✕'}</span> ${t(`status.${row.status}`)}${row.http_status !== null ? ` ${row.http_status}` : ''}</span></td>
        <td>${duration(row.total_latency_ms)}</td>
        <td>${integer(row.input_tokens)} / ${integer(row.output_tokens)}</td>
        <td><button type="button" onClick=${() => setDetail(row)} aria-label=${t('logs.detail_of', { time: dateTime(row.timestamp) })}>${t('logs.detail')}</button></td>
      </tr>`)}</tbody>
    </table></div>
    ${data.items.length === 0 && html`<p class="muted">${t('logs.empty')}</p>`}
    <${Pager} page=${page} pageSize=${pageSize} total=${data.total} onPage=${setPage} />`}
    ${detail && html`<${RequestDetail} row=${detail} subName=${subName} onClose=${() => setDetail(null)} />`}`;
}

const kinds = ['request', 'subscription_state_change', 'system_error'];
const severities = ['info', 'warn', 'error'];
const severityIcon = { info: 'ℹ', warn: '⚠', error: '✕' };

function EventLog({ subscriptions }) {
  const [filters, setFilters] = useState({ kind: '', severity: '', subscription_id: '' });
  const [page, setPage] = useState(1);
  const { data, error, loading, reload } = useLoad(
    () => get(`/api/events${query({ ...filters, page, page_size: pageSize })}`), [filters, page]);
  const filter = (key) => (value) => { setFilters((f) => ({ ...f, [key]: value })); setPage(1); };
  return html`<div class="filters">
      <${FilterSelect} id="f-kind" label=${t('logs.kind')} value=${filters.kind} options=${kinds.map((k) => [k, t(`kind.${k}`)])} onChange=${filter('kind')} />
      <${FilterSelect} id="f-severity" label=${t('logs.severity')} value=${filters.severity} options=${severities.map((s) => [s, t(`severity.${s}`)])} onChange=${filter('severity')} />
      <${FilterSelect} id="f-event-sub" label=${t('logs.subscription')} value=${filters.subscription_id} options=${subscriptions.map((s) => [s.id, s.display_name])} onChange=${filter('subscription_id')} />
      <button type="button" onClick=${reload} disabled=${loading}>${t('common.refresh')}</button>
    </div>
    <${ErrorBox} error=${error} />
    ${!data && loading && html`<${Loading} />`}
    ${data && html`<ul class="events">${data.items.map((e) => html`<li key=${e.id} class=${`sev-${e.severity}`}>
      <span class="badge"><span aria-hidden="true">${severityIcon[e.severity]}</span> ${t(`severity.${e.severity}`)}</span>
      <time datetime=${new Date(e.timestamp).toISOString()}>${dateTime(e.timestamp)}</time>
      <span class="muted">${t(`kind.${e.kind}`)}</span>
      <p>${e.summary}</p>
      ${e.payload !== null && html`<details><summary>${t('logs.payload')}</summary><pre class="body">${JSON.stringify(e.payload, null, 2)}</pre></details>`}
    </li>`)}</ul>
    ${data.items.length === 0 && html`<p class="muted">${t('logs.empty')}</p>`}
    <${Pager} page=${page} pageSize=${pageSize} total=${data.total} onPage=${setPage} />`}`;
}

export function Logs({ search }) {
  const initial = new URLSearchParams(search).get('tab') === 'events' ? 'events' : 'requests';
  const [tab, setTab] = useState(initial);
  const subs = useLoad(() => get('/api/subscriptions'), []);
  const tabs = [['requests', t('logs.requests')], ['events', t('logs.events')]];
  const keyMove = (event) => {
    if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
    const next = tab === 'requests' ? 'events' : 'requests';
    setTab(next);
    document.getElementById(`tab-${next}`).focus();
  };
  return html`<div class="page-head"><h1>${t('nav.logs')}</h1></div>
    <div role="tablist" class="tabs" aria-label=${t('nav.logs')} onKeyDown=${keyMove}>
      ${tabs.map(([name, label]) => html`<button type="button" role="tab" id=${`tab-${name}`} aria-selected=${tab === name ? 'true' : 'false'}
        aria-controls=${`panel-${name}`} tabindex=${tab === name ? 0 : -1} onClick=${() => setTab(name)}>${label}</button>`)}
    </div>
    <${ErrorBox} error=${subs.error} />
    <section role="tabpanel" id=${`panel-${tab}`} aria-labelledby=${`tab-${tab}`}>
      ${subs.data && (tab === 'requests' ? html`<${RequestLog} subscriptions=${subs.data} />` : html`<${EventLog} subscriptions=${subs.data} />`)}
    </section>`;
}
