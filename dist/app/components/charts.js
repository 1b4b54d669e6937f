// Charts drawn as SVG: a daily series is at most a few hundred bars, which
// needs no chart library, and SVG keeps a title on every bar.
import { html, useEffect, useRef } from '../lib.js';
import { t } from '../i18n.js';
import { compact, dayMs, integer, utcDate, utcDay } from '../format.js';

// One entry per day from `first` to `last`, zeros where the series has none.
export function fillDays(points, first, last) {
  const byDay = new Map(points.map((p) => [p.date_utc, p]));
  const days = [];
  for (let day = first; day <= last; day += dayMs) days.push(byDay.get(day) || { date_utc: day, empty: true });
  return days;
}

function niceMax(value) {
  if (value <= 0) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  const step = [1, 2, 2.5, 5, 10].find((s) => s * power >= value);
  return step * power;
}

// Stacked bars per day; `series` names the members to stack and their class.
export function BarChart({ days, series, label }) {
  const width = 720;
  const height = 200;
  const left = 44;
  const bottom = 22;
  const plotWidth = width - left - 8;
  const plotHeight = height - bottom - 8;
  const totals = days.map((d) => series.reduce((sum, s) => sum + (d[s.key] || 0), 0));
  const max = niceMax(Math.max(0, ...totals));
  const slot = plotWidth / Math.max(days.length, 1);
  const bar = Math.max(1, slot * 0.8);
  const labelEvery = Math.ceil(days.length / 8);
  const y = (v) => 8 + plotHeight - (v / max) * plotHeight;

  return html`<figure class="chart">
    <svg viewBox=${`0 0 ${width} ${height}`} role="img" aria-label=${label} data-drawn="true">
      ${[0, 0.5, 1].map((f) => html`<g class="grid">
        <line x1=${left} x2=${width - 8} y1=${y(max * f)} y2=${y(max * f)} />
        <text x=${left - 6} y=${y(max * f) + 4} text-anchor="end">${compact(max * f)}</text>
      </g>`)}
      ${days.map((d, i) => {
        let base = 0;
        const x = left + i * slot + (slot - bar) / 2;
        const tip = `${utcDate(d.date_utc)}: ${series.map((s) => `${s.label} ${integer(d[s.key] || 0)}`).join(', ')}`;
        return html`<g><title>${tip}</title>
          ${series.map((s) => {
            const value = d[s.key] || 0;
            const top = y(base + value);
            const rect = html`<rect class=${s.className} x=${x} y=${top} width=${bar} height=${Math.max(0, y(base) - top)} />`;
            base += value;
            return rect;
          })}
          <rect class="hit" x=${left + i * slot} y="8" width=${slot} height=${plotHeight} />
          ${i % labelEvery === 0 && html`<text class="axis" x=${x + bar / 2} y=${height - 6} text-anchor="middle">${utcDay(d.date_utc)}</text>`}
        </g>`;
      })}
    </svg>
    <figcaption class="legend">
      ${series.map((s) => html`<span><i class=${`swatch ${s.className}`} aria-hidden="true"></i>${s.label}</span>`)}
    </figcaption>
  </figure>`;
}

// Weeks as columns, weekdays (UTC) as rows; the shade is a quartile of the
// busiest day, and every cell carries its numbers as a title.
export function Heatmap({ cells, days, today }) {
  const byDay = new Map(cells.map((c) => [c.date_utc, c]));
  const first = today - (days - 1) * dayMs;
  const start = first - new Date(first).getUTCDay() * dayMs;
  const max = Math.max(0, ...cells.map((c) => c.request_count));
  const size = 13;
  const weeks = Math.ceil((today - start) / dayMs / 7) + 1;
  const level = (n) => (n === 0 || max === 0 ? 0 : Math.min(4, Math.ceil((n / max) * 4)));
  const squares = [];
  for (let day = start; day <= today; day += dayMs) {
    if (day < first) continue;
    const index = Math.round((day - start) / dayMs);
    const cell = byDay.get(day) || { request_count: 0, total_tokens: 0 };
    squares.push(html`<rect class=${`heat l${level(cell.request_count)}`} x=${Math.floor(index / 7) * (size + 2)} y=${(index % 7) * (size + 2)} width=${size} height=${size} rx="2">
      <title>${t('dashboard.heat_cell', { day: utcDate(day), requests: integer(cell.request_count), tokens: compact(cell.total_tokens) })}</title>
    </rect>`);
  }
  // On a narrow screen the recent weeks are the ones to see first.
  const scroller = useRef(null);
  useEffect(() => { scroller.current.scrollLeft = scroller.current.scrollWidth; }, [cells]);
  return html`<div class="heatmap-scroll" ref=${scroller}>
    <svg viewBox=${`0 0 ${weeks * (size + 2)} ${7 * (size + 2)}`} width=${weeks * (size + 2)} height=${7 * (size + 2)}
      role="img" aria-label=${t('dashboard.heatmap_label', { days, active: cells.length })}>${squares}</svg>
  </div>`;
}
