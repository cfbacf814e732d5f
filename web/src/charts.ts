// Bar charts (Chart.js, only the parts used here). Labels are drawn on a canvas, never parsed
// as markup; each chart also names its figures in its accessible label.
import { BarController, BarElement, CategoryScale, Chart, LinearScale, Tooltip, Legend } from 'chart.js';
import { h } from './dom';

Chart.register(BarController, BarElement, CategoryScale, LinearScale, Tooltip, Legend);

export interface Series {
  label: string;
  data: number[];
  color: string | string[]; // one for the series, or one per bar
}

const shorten = (text: string) => (text.length > 28 ? `${text.slice(0, 27)}…` : text);

export function barChart(title: string, labels: string[], series: Series[], options: { stacked?: boolean; horizontal?: boolean } = {}): HTMLElement {
  const described = labels
    .map((label, i) => `${label}: ${series.map((s) => (series.length > 1 ? `${s.label} ${s.data[i]}` : s.data[i])).join(', ')}`)
    .join('; ');
  const canvas = h('canvas', { role: 'img', 'aria-label': `${title}. ${described}` });
  const height = options.horizontal ? Math.max(160, 40 + labels.length * 28) : 260;
  const box = h('div', { class: 'chart-box' }, canvas);
  box.style.height = `${height}px`; // through the CSSOM: the page's policy forbids style attributes
  const figure = h('figure', { class: 'chart' }, h('figcaption', {}, title), box);
  const index = options.horizontal ? 'y' : 'x';
  const value = options.horizontal ? 'x' : 'y';
  new Chart(canvas, {
    type: 'bar',
    data: {
      labels,
      datasets: series.map((s) => ({ label: s.label, data: s.data, backgroundColor: s.color, borderRadius: 3, maxBarThickness: 42 })),
    },
    options: {
      indexAxis: index,
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      plugins: { legend: { display: series.length > 1 }, tooltip: { enabled: true } },
      scales: {
        [index]: { stacked: options.stacked, ticks: { callback(v) { return shorten(String(this.getLabelForValue(Number(v)))); } } },
        [value]: { stacked: options.stacked, beginAtZero: true, ticks: { precision: 0 } },
      },
    },
  });
  return figure;
}
