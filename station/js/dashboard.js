// The line's figures over a chosen period: yields, failures by step (Pareto), the spread
// of the measured values against their limits, and units per hour. Chart.js is the
// global the station server serves at vendor/chart.js.
import { HISTOGRAM_STEPS } from './contract.js';
import { getJson, localToUtc, query, utcToLocal } from './server.js';
import { ensureSession } from './login.js';

const $ = (sel) => document.querySelector(sel);
const COLORS = { bar: '#1f4e8c', out: '#b3261e', line: '#c77700', limit: '#c2185b' };
const charts = new Map();

// Where a value falls on a category axis whose categories are adjacent bins: inside its
// bin, proportionally; before the first or after the last bin, at that edge.
export function binPosition(bins, value) {
  if (bins.length === 0) return null;
  if (value <= bins[0].low) return { at: 0, clamped: value < bins[0].low };
  for (let i = 0; i < bins.length; i++) {
    const b = bins[i];
    if (value < b.high || (i === bins.length - 1 && value === b.high)) {
      const width = b.high - b.low;
      return { at: i + (width > 0 ? (value - b.low) / width : 0.5), clamped: false };
    }
  }
  return { at: bins.length, clamped: value > bins.at(-1).high };
}

// Draws the limits as dashed vertical lines over a histogram.
const limitLines = {
  id: 'limitLines',
  afterDatasetsDraw(chart, _args, opts) {
    const { bins, lines } = opts ?? {};
    if (!bins?.length || !lines?.length) return;
    const x = chart.scales.x;
    const area = chart.chartArea;
    const ctx = chart.ctx;
    ctx.save();
    for (const { value, label } of lines) {
      const pos = binPosition(bins, value);
      if (!pos) continue;
      const px = x.left + (pos.at * (x.right - x.left)) / bins.length;
      ctx.strokeStyle = COLORS.limit;
      ctx.lineWidth = 2;
      ctx.setLineDash([6, 4]);
      ctx.beginPath();
      ctx.moveTo(px, area.top);
      ctx.lineTo(px, area.bottom);
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.fillStyle = COLORS.limit;
      ctx.font = '12px system-ui, sans-serif';
      ctx.textAlign = px > (area.left + area.right) / 2 ? 'right' : 'left';
      ctx.fillText(
        `${label} ${value}${pos.clamped ? ' (off scale)' : ''}`,
        px + (ctx.textAlign === 'left' ? 4 : -4),
        area.top + 12,
      );
    }
    ctx.restore();
  },
};

function percent(v) {
  return v === null || v === undefined ? '—' : `${(v * 100).toFixed(1)} %`;
}

function message(text) {
  $('#message').hidden = !text;
  $('#message').textContent = text ?? '';
}

function draw(id, config) {
  const box = $(`#${id}`);
  charts.get(id)?.destroy();
  charts.delete(id);
  box.querySelector('.empty')?.remove();
  const canvas = box.querySelector('canvas');
  if (!config) {
    canvas.hidden = true;
    box.append(
      Object.assign(document.createElement('p'), { className: 'empty', textContent: 'No data in this period' }),
    );
    return;
  }
  canvas.hidden = false;
  charts.set(id, new window.Chart(canvas, config));
}

const common = { animation: false, responsive: true, maintainAspectRatio: false };

function paretoConfig(failures) {
  if (!failures?.length) return null;
  const sorted = [...failures].sort((a, b) => b.count - a.count);
  const total = sorted.reduce((t, f) => t + f.count, 0);
  let run = 0;
  const cumulative = sorted.map((f) => Math.round(((run += f.count) / total) * 1000) / 10);
  return {
    type: 'bar',
    data: {
      labels: sorted.map((f) => f.step),
      datasets: [
        {
          type: 'bar',
          label: 'Failures',
          data: sorted.map((f) => f.count),
          backgroundColor: COLORS.out,
          yAxisID: 'y',
          order: 2,
        },
        {
          type: 'line',
          label: 'Cumulative %',
          data: cumulative,
          borderColor: COLORS.line,
          backgroundColor: COLORS.line,
          yAxisID: 'y1',
          order: 1,
        },
      ],
    },
    options: {
      ...common,
      scales: {
        y: { beginAtZero: true, title: { display: true, text: 'failures' }, ticks: { precision: 0 } },
        y1: {
          position: 'right',
          min: 0,
          max: 100,
          title: { display: true, text: 'cumulative %' },
          grid: { drawOnChartArea: false },
        },
      },
    },
  };
}

// Bin edges as a person reads them (the server computes them in floating point).
export function edge(v) {
  return typeof v === 'number' ? String(Number(v.toPrecision(4))) : String(v);
}

function histogramConfig(h) {
  if (!h?.bins?.length) return null;
  const outside = (b) =>
    (h.low !== null && h.low !== undefined && b.high <= h.low) ||
    (h.high !== null && h.high !== undefined && b.low >= h.high);
  const lines = [];
  if (typeof h.low === 'number') lines.push({ value: h.low, label: 'low' });
  if (typeof h.high === 'number') lines.push({ value: h.high, label: 'high' });
  return {
    type: 'bar',
    data: {
      labels: h.bins.map((b) => `${edge(b.low)}…${edge(b.high)}`),
      datasets: [
        {
          label: `units (${h.unit || 'value'})`,
          data: h.bins.map((b) => b.count),
          backgroundColor: h.bins.map((b) => (outside(b) ? COLORS.out : COLORS.bar)),
          categoryPercentage: 1,
          barPercentage: 0.95,
        },
      ],
    },
    options: {
      ...common,
      plugins: { legend: { display: false }, limitLines: { bins: h.bins, lines } },
      // Room above the bars for the limits' labels.
      scales: {
        y: { beginAtZero: true, grace: '20%', ticks: { precision: 0 } },
        x: { title: { display: true, text: h.unit || '' } },
      },
    },
    plugins: [limitLines],
  };
}

function hourLabel(iso, spansDays) {
  const t = new Date(iso);
  const p = (n) => String(n).padStart(2, '0');
  return spansDays ? `${p(t.getMonth() + 1)}-${p(t.getDate())} ${p(t.getHours())}:00` : `${p(t.getHours())}:00`;
}

function unitsPerHourConfig(rows) {
  if (!rows?.length) return null;
  const days = new Set(rows.map((r) => new Date(r.hour).toDateString()));
  return {
    type: 'bar',
    data: {
      labels: rows.map((r) => hourLabel(r.hour, days.size > 1)),
      datasets: [{ label: 'units', data: rows.map((r) => r.units), backgroundColor: COLORS.bar }],
    },
    options: {
      ...common,
      plugins: { legend: { display: false } },
      scales: { y: { beginAtZero: true, ticks: { precision: 0 } } },
    },
  };
}

function period() {
  const preset = $('#p-preset').value;
  if (preset === 'custom') return { from: localToUtc($('#p-from').value), to: localToUtc($('#p-to').value) };
  const to = new Date();
  const from = new Date(to.getTime() - Number(preset) * 3600e3);
  $('#p-from').value = utcToLocal(from.toISOString());
  $('#p-to').value = utcToLocal(to.toISOString());
  return { from: localToUtc($('#p-from').value), to: localToUtc($('#p-to').value) };
}

async function show() {
  const p = period();
  const preset = $('#p-preset').value;
  history.replaceState(null, '', `${location.pathname}${query(preset === 'custom' ? p : { hours: preset })}`);
  message('');
  let d;
  try {
    d = await getJson(`api/dashboard${query(p)}`);
  } catch (err) {
    message(err.message);
    return;
  }
  $('#units').textContent = d.units;
  $('#records').textContent = d.records;
  $('#first-pass-yield').textContent = percent(d.first_pass_yield);
  $('#final-yield').textContent = percent(d.final_yield);
  if (typeof window.Chart !== 'function') {
    message('Charts need Chart.js from the station server (vendor/chart.js), which did not load.');
  } else {
    draw('c-pareto', paretoConfig(d.failures_by_step));
    draw('c-units-per-hour', unitsPerHourConfig(d.units_per_hour));
    for (const { step: name } of HISTOGRAM_STEPS) draw(`c-${name}`, histogramConfig(d.histograms?.[name]));
  }
  document.body.dataset.loaded = JSON.stringify(p);
}

async function init() {
  await ensureSession();
  const params = new URLSearchParams(location.search);
  if (params.get('from') || params.get('to')) {
    $('#p-preset').value = 'custom';
    $('#p-from').value = utcToLocal(params.get('from'));
    $('#p-to').value = utcToLocal(params.get('to'));
  } else if (params.get('hours') && [...$('#p-preset').options].some((o) => o.value === params.get('hours'))) {
    $('#p-preset').value = params.get('hours');
  }
  for (const sel of ['#p-from', '#p-to']) $(sel).addEventListener('input', () => ($('#p-preset').value = 'custom'));
  $('#p-preset').addEventListener('change', show);
  $('#period').addEventListener('submit', (e) => {
    e.preventDefault();
    show();
  });
  show();
}

if (typeof document !== 'undefined') init();
