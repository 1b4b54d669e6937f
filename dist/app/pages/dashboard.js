import { html, useEffect, useState } from '../lib.js';
import { get } from '../api.js';
import { t } from '../i18n.js';
import { compact, dayMs, duration, integer, percent, todayUtc, tokens } from '../format.js';
import { linkClick, navigate } from '../router.js';
import { BarChart, Heatmap, fillDays } from '../components/charts.js';
import { ErrorBox, HealthBadge, Loading, isUsable, useLoad } from '../components/ui.js';

const ranges = [
  ['today', 1], ['last7_days', 7], ['last30_days', 30], ['last90_days', 90], ['all_time', null],
];
const heatmapDays = 182;

// Each part is drawn as soon as its own answer is in: the totals' percentile
// scans the request log and is the slowest, the charts need not wait for it.
function useParts(range, tick) {
  const stats = (path) => useLoad(() => get(`/api/statistics/${path}`), [range, tick]);
  return {
    overall: stats(`overall?range=${range}`),
    daily: stats(`daily-series?range=${range}`),
    byModel: stats(`breakdown?range=${range}&by=virtual_model`),
    bySubscription: stats(`breakdown?range=${range}&by=subscription`),
    heatmap: useLoad(() => get(`/api/statistics/heatmap?days=${heatmapDays}`), [tick]),
    status: useLoad(() => get('/api/proxy/status'), [tick]),
    subscriptions: useLoad(() => get('/api/subscriptions'), [tick]),
  };
}

// A part's error, its placeholder while it loads, or the part itself.
function part(state, draw) {
  if (state.error) return html`<${ErrorBox} error=${state.error} />`;
  if (!state.data) return html`<${Loading} />`;
  return draw(state.data);
}

function Figure({ label, value, detail }) {
  return html`<div class="figure"><dt>${label}</dt><dd><strong>${value}</strong>${detail && html`<small>${detail}</small>`}</dd></div>`;
}

function Totals({ overall }) {
  return html`<dl class="figures">
    <${Figure} label=${t('dashboard.requests')} value=${integer(overall.total_requests)}
      detail=${t('dashboard.errors_detail', { errors: integer(overall.error_count + overall.timeout_count) })} />
    <${Figure} label=${t('dashboard.success_rate')} value=${overall.total_requests ? percent(overall.success_rate_pct) : '—'} />
    <${Figure} label=${t('dashboard.mean_latency')} value=${duration(overall.avg_duration_ms)} />
    <${Figure} label=${t('dashboard.p95_latency')} value=${duration(overall.p95_duration_ms)} />
    <${Figure} label=${t('dashboard.tokens')} value=${compact(overall.total_input_tokens + overall.total_output_tokens)}
      detail=${tokens(overall.total_input_tokens, overall.total_output_tokens)} />
  </dl>`;
}

function Breakdown({ title, rows }) {
  const max = Math.max(1, ...rows.map((r) => r.request_count));
  return html`<section class="card" aria-labelledby=${`${title}-h`}>
    <h2 id=${`${title}-h`}>${title}</h2>
    ${rows.length === 0 ? html`<p class="muted">${t('dashboard.no_data')}</p>` : html`<div class="table-scroll plain"><table class="breakdown">
      <thead><tr><th scope="col">${t('common.name')}</th><th scope="col">${t('dashboard.requests')}</th><th scope="col">${t('dashboard.success_rate')}</th><th scope="col">${t('dashboard.tokens')}</th><th scope="col">${t('dashboard.mean_latency')}</th></tr></thead>
      <tbody>${rows.map((r) => html`<tr>
        <th scope="row">${r.label}<div class="meter" aria-hidden="true"><i style=${`width:${(r.request_count / max) * 100}%`}></i></div></th>
        <td>${integer(r.request_count)}</td>
        <td>${r.request_count ? percent((r.success_count / r.request_count) * 100) : '—'}</td>
        <td>${compact(r.total_input_tokens + r.total_output_tokens)}</td>
        <td>${duration(r.avg_duration_ms)}</td>
      </tr>`)}</tbody>
    </table></div>`}
  </section>`;
}

function Health({ status, subscriptions }) {
  const down = subscriptions.filter((s) => !isUsable(s));
  return html`<section class="card" aria-labelledby="health-h">
    <h2 id="health-h">${t('dashboard.health')}</h2>
    <p>${status.running
      ? html`<span class="badge ok"><span aria-hidden="true">✓</span> ${t('dashboard.proxy_running', { port: status.port })}</span>`
      : html`<span class="badge bad"><span aria-hidden="true">✕</span> ${t('dashboard.proxy_stopped')}</span>`}</p>
    <p>${t('dashboard.subscriptions_usable', { usable: subscriptions.length - down.length, total: subscriptions.length })}
      ${' '}<a href="/subscriptions" onClick=${linkClick}>${t('nav.subscriptions')}</a></p>
    ${down.length > 0 && html`<ul class="plain">${down.map((s) => html`<li>${s.display_name}: <${HealthBadge} sub=${s} /></li>`)}</ul>`}
  </section>`;
}

// Style the range chooser as a group of radio buttons: one tab stop, arrows move.
function RangePicker({ range, onRange }) {
  return html`<fieldset class="segmented">
    <legend>${t('dashboard.range')}</legend>
    ${ranges.map(([name]) => html`<label class=${range === name ? 'on' : ''}>
      <input type="radio" name="range" value=${name} checked=${range === name} onChange=${() => onRange(name)} />${t(`range.${name}`)}
    </label>`)}
  </fieldset>`;
}

function seriesDays(daily, range) {
  const today = todayUtc();
  const span = ranges.find(([name]) => name === range)[1];
  const first = span ? today - (span - 1) * dayMs : (daily.length ? daily[0].date_utc : today);
  return fillDays(daily, Math.min(first, today), today);
}

export function Dashboard() {
  const [range, setRange] = useState('last30_days');
  const [tick, setTick] = useState(0);
  const parts = useParts(range, tick);
  const loading = Object.values(parts).some((p) => p.loading);
  const subscriptions = parts.subscriptions.data;
  // Nothing to route to yet: the first-run guide comes first.
  useEffect(() => { if (subscriptions && subscriptions.length === 0) navigate('/setup', { replace: true }); }, [subscriptions]);
  const requestSeries = [
    { key: 'success_count', label: t('dashboard.succeeded'), className: 's-ok' },
    { key: 'error_count', label: t('dashboard.failed'), className: 's-bad' },
    { key: 'timeout_count', label: t('dashboard.timed_out'), className: 's-warn' },
  ];
  const tokenSeries = [
    { key: 'total_input_tokens', label: t('dashboard.input_tokens'), className: 's-in' },
    { key: 'total_output_tokens', label: t('dashboard.output_tokens'), className: 's-out' },
  ];
  const chart = (id, title, series) => html`<section class="card" aria-labelledby=${id}>
    <h2 id=${id}>${title}</h2>
    ${part(parts.daily, (daily) => html`<${BarChart} days=${seriesDays(daily, range)} series=${series} label=${title} />`)}
  </section>`;
  return html`<div class="page-head">
      <h1>${t('nav.dashboard')}</h1>
      <button type="button" onClick=${() => setTick((n) => n + 1)} disabled=${loading}>${t('common.refresh')}</button>
    </div>
    <${RangePicker} range=${range} onRange=${setRange} />
    ${part(parts.overall, (overall) => html`<${Totals} overall=${overall} />`)}
    <div class="grid two">
      ${chart('daily-h', t('dashboard.daily_requests'), requestSeries)}
      ${chart('tokens-h', t('dashboard.daily_tokens'), tokenSeries)}
    </div>
    <div class="grid two">
      ${part(parts.byModel, (rows) => html`<${Breakdown} title=${t('dashboard.by_model')} rows=${rows} />`)}
      ${part(parts.bySubscription, (rows) => html`<${Breakdown} title=${t('dashboard.by_subscription')} rows=${rows} />`)}
    </div>
    <div class="grid two">
      ${part(parts.status, (status) => part(parts.subscriptions, (subs) => html`<${Health} status=${status} subscriptions=${subs} />`))}
      <section class="card" aria-labelledby="heat-h">
        <h2 id="heat-h">${t('dashboard.activity')}</h2>
        ${part(parts.heatmap, (cells) => html`<${Heatmap} cells=${cells} days=${heatmapDays} today=${todayUtc()} />`)}
      </section>
    </div>`;
}
