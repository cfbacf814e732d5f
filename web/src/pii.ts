// PII analyses of one case, each run as a background job with a progress bar fed by the job's
// progress text: detection as a readable report, incidents per document as a table and a bar
// chart, and the dataset's richness as a summary with charts and the top documents.
import { failed, get, pollJob, progressFraction } from './api';
import { barChart } from './charts';
import { asNumber, type Child, fill, h, progressBar, show } from './dom';

type Action = 'detect' | 'average_pii_doc' | 'richness';

const ACTIONS: { id: Action; label: string; help: string }[] = [
  { id: 'detect', label: 'Detect PII', help: 'A written report of the personal data found in every document.' },
  { id: 'average_pii_doc', label: 'Incidents per document', help: 'How many PII incidents each document holds.' },
  { id: 'richness', label: 'Dataset richness', help: 'How rich in personal data the case is as a whole.' },
];

type Json = Record<string, unknown>;

type Severity = 'high' | 'medium' | 'low';
const SEVERITIES: Severity[] = ['high', 'medium', 'low'];
const capital = (k: string) => k[0].toUpperCase() + k.slice(1);
// The one scale of severity colours, from the style sheet (the rating badges use it too).
const severityColor = (k: Severity) => getComputedStyle(document.documentElement).getPropertyValue(`--sev-${k}`).trim();

// Figures as the service's summaries write them: counts as integers, averages and rates with
// at least one decimal ("2.0", "1.25"), so that a tile and its summary read alike.
const integer = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) ? v.toLocaleString('en') : show(v));
const decimal = (v: unknown) => (typeof v === 'number' ? (Number.isInteger(v) ? v.toFixed(1) : String(v)) : show(v));
const ratio = (part: unknown, whole: unknown) => `${integer(part)} of ${integer(whole)}`;

export class PiiPanel {
  readonly el: HTMLElement;
  private readonly progressBox = h('div', { class: 'job-progress', role: 'status', 'aria-live': 'polite' });
  private readonly result = h('div', { class: 'pii-result' });
  private readonly buttons: HTMLButtonElement[] = [];

  constructor(private readonly caseId: string) {
    this.progressBox.hidden = true;
    const choices = ACTIONS.map((a) => {
      const button = h('button', { type: 'button', 'data-action': a.id, 'aria-describedby': `pii-help-${a.id}-${caseId}`, onclick: () => this.run(a.id) }, a.label);
      this.buttons.push(button);
      return h('div', { class: 'pii-choice' }, button, h('p', { class: 'muted small', id: `pii-help-${a.id}-${caseId}` }, a.help));
    });
    this.el = h(
      'div',
      { class: 'pii-panel' },
      h('h3', {}, 'PII analyses'),
      h('p', { class: 'muted' }, 'Each analysis reads every document of the case with the model and runs in the background; it can take a while on a large case.'),
      h('div', { class: 'pii-choices' }, choices),
      this.progressBox,
      this.result,
    );
  }

  private async run(action: Action): Promise<void> {
    const label = ACTIONS.find((a) => a.id === action)!.label;
    for (const b of this.buttons) b.disabled = true;
    const bar = progressBar(`${label}: progress`);
    bar.set(null);
    const text = h('span', { class: 'progress-text' }, 'Starting…');
    this.progressBox.hidden = false;
    fill(this.progressBox, h('strong', {}, `${label} of case ${this.caseId}`), bar.el, text);
    fill(this.result);
    try {
      const job = await get<{ job_id: string }>('/advisors/pii/start', { action, case_id: this.caseId });
      const result = await pollJob<Json>('/advisors/pii/status', job.job_id, (progress) => {
        bar.set(progressFraction(progress));
        fill(text, progress ?? 'Waiting for the analysis to start…');
      });
      bar.set(1);
      fill(text, 'Done.');
      this.progressBox.hidden = true;
      const render = action === 'detect' ? detectionReport : action === 'average_pii_doc' ? incidentsPerDocument : richnessSummary;
      fill(this.result, h('h3', {}, `${label} — case ${this.caseId}`), render(result));
    } catch (e) {
      this.progressBox.hidden = true;
      fill(this.result, h('p', { class: 'notice error', role: 'alert' }, failed(`${label} failed`, e)));
    } finally {
      for (const b of this.buttons) b.disabled = false;
    }
  }
}

// Inline marks: **strong**, *emphasis* and `code`. A mark holds text that neither starts nor
// ends with a space or a star, and stands apart from words: masks such as ***-**-6789 or
// j***@example.com are no marks and stay as the model wrote them.
const INLINE = /(^|[^\w*`])(?:\*\*([^\s*](?:[^*\n]*[^\s*])?)\*\*|\*([^\s*](?:[^*\n]*[^\s*])?)\*)(?![\w*])|`([^`\n]+)`/g;

function inline(text: string): Child[] {
  const out: Child[] = [];
  let at = 0;
  for (const m of text.matchAll(INLINE)) {
    out.push(text.slice(at, m.index), m[1] ?? '');
    out.push(m[2] !== undefined ? h('strong', {}, m[2]) : m[3] !== undefined ? h('em', {}, m[3]) : h('code', {}, m[4]));
    at = m.index! + m[0].length;
  }
  out.push(text.slice(at));
  return out;
}

// The model's report, as paragraphs, headings and lists with their emphasis; nothing of it is
// read as markup.
export function readableReport(text: string): HTMLElement {
  const box = h('div', { class: 'report' });
  let list: HTMLElement | null = null;
  let paragraph: string[] = [];
  const flushParagraph = () => {
    if (paragraph.length) box.append(h('p', {}, inline(paragraph.join(' '))));
    paragraph = [];
  };
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    const heading = /^#{1,6}\s+(.*)$/.exec(line);
    const item = /^(?:[-*•]|\d+[.)])\s+(.*)$/.exec(line);
    if (!line) {
      flushParagraph();
      list = null;
    } else if (heading) {
      flushParagraph();
      list = null;
      box.append(h('h4', {}, inline(heading[1])));
    } else if (item) {
      flushParagraph();
      if (!list) box.append((list = h(/^\d/.test(line) ? 'ol' : 'ul', {})));
      list.append(h('li', {}, inline(item[1])));
    } else if (/^(?:-{3,}|\*{3,}|_{3,})$/.test(line)) {
      flushParagraph();
      list = null;
      box.append(h('hr'));
    } else {
      list = null;
      paragraph.push(line);
    }
  }
  flushParagraph();
  return box;
}

function figures(items: [string, string][]): HTMLElement {
  return h('dl', { class: 'figures' }, items.map(([k, v]) => h('div', {}, h('dt', {}, k), h('dd', {}, v))));
}

function detectionReport(r: Json): HTMLElement {
  const sources = Array.isArray(r.sources_analyzed) ? r.sources_analyzed.map(show) : [];
  return h(
    'div',
    {},
    h('p', { class: 'summary' }, show(r.summary)),
    figures([
      ['Chunks analysed', ratio(r.chunks_analyzed, r.total_chunks)],
      ['Documents', integer(sources.length)],
    ]),
    sources.length ? h('details', {}, h('summary', {}, 'Documents analysed'), h('ul', { class: 'sources' }, sources.map((s) => h('li', {}, s)))) : null,
    h('h4', {}, 'Report'),
    readableReport(String(r.analysis ?? '')),
  );
}

function severity(entry: Json, key: Severity): number {
  const b = entry.severity_breakdown;
  return b && typeof b === 'object' ? asNumber((b as Json)[key]) : 0;
}

function incidentsPerDocument(r: Json): HTMLElement {
  const rows = (Array.isArray(r.per_document_breakdown) ? (r.per_document_breakdown as Json[]) : []).slice();
  rows.sort((a, b) => asNumber(b.pii_incident_count) - asNumber(a.pii_incident_count));
  const table = h(
    'table',
    { class: 'data' },
    h('caption', {}, 'Incidents per document'),
    h(
      'thead',
      {},
      h(
        'tr',
        {},
        ...['Document', 'Incidents', 'PII types'].map((c) => h('th', { scope: 'col' }, c)),
        ...SEVERITIES.map((k) => h('th', { scope: 'col', class: `sev sev-${k}` }, capital(k))),
        h('th', { scope: 'col' }, 'Chunks read'),
      ),
    ),
    h(
      'tbody',
      {},
      rows.map((d) =>
        h(
          'tr',
          {},
          h('th', { scope: 'row', class: 'source' }, show(d.source)),
          h('td', { class: 'num' }, integer(d.pii_incident_count ?? 0)),
          h('td', {}, show(d.pii_types_found)),
          SEVERITIES.map((k) => h('td', { class: 'num' }, integer(severity(d, k)))),
          h('td', { class: 'num' }, ratio(d.chunks_analyzed, d.total_chunks)),
        ),
      ),
    ),
  );
  return h(
    'div',
    {},
    h('p', { class: 'summary' }, show(r.summary)),
    figures([
      ['Documents', integer(r.total_documents)],
      ['Incidents', integer(r.total_pii_incidents ?? 0)],
      ['Average per document', decimal(r.average_pii_per_document)],
    ]),
    rows.length
      ? barChart(
          'PII incidents per document, by severity',
          rows.map((d) => show(d.source)),
          SEVERITIES.map((k) => ({ label: capital(k), data: rows.map((d) => severity(d, k)), color: severityColor(k) })),
          { stacked: true, horizontal: true },
        )
      : null,
    rows.length ? table : null,
  );
}

function richnessSummary(r: Json): HTMLElement {
  const rating = show(r.overall_richness_rating);
  const frequency = r.pii_type_frequency && typeof r.pii_type_frequency === 'object' ? Object.entries(r.pii_type_frequency as Json) : [];
  const totals = (r.severity_totals ?? {}) as Json;
  // The service ranks every document; one without an incident is no "document with PII".
  const top = (Array.isArray(r.top_pii_documents) ? (r.top_pii_documents as Json[]) : []).filter((d) => asNumber(d.total_pii_incidents) > 0);
  return h(
    'div',
    { class: 'richness' },
    h('div', { class: 'rating-row' }, h('span', { class: 'muted' }, 'Richness rating'), h('span', { class: `rating rating-${rating.toLowerCase()}`, 'data-rating': rating }, rating)),
    h('p', { class: 'summary' }, show(r.summary)),
    figures([
      ['Coverage', `${decimal(r.pii_coverage_rate)}%`],
      ['Documents with PII', ratio(r.documents_with_pii, r.total_documents)],
      ['Total incidents', integer(r.total_pii_incidents)],
      ['Individuals affected', integer(r.total_unique_individuals_affected)],
      ['Average per document', decimal(r.average_pii_per_document)],
      ['Average density', `${decimal(r.average_density_score)}/10`],
    ]),
    h(
      'div',
      { class: 'charts' },
      frequency.length
        ? barChart('PII type frequency', frequency.map(([k]) => k), [{ label: 'Occurrences', data: frequency.map(([, v]) => asNumber(v)), color: '#2c6e9b' }], { horizontal: true })
        : h('p', { class: 'muted' }, 'No PII type was found.'),
      barChart('Severity distribution', SEVERITIES.map(capital), [{ label: 'Incidents', data: SEVERITIES.map((k) => asNumber(totals[k])), color: SEVERITIES.map(severityColor) }]),
    ),
    frequency.length
      ? h(
          'details',
          {},
          h('summary', {}, 'PII types as a table'),
          h('table', { class: 'data compact' }, h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'PII type'), h('th', { scope: 'col' }, 'Occurrences'))), h('tbody', {}, frequency.map(([k, v]) => h('tr', {}, h('th', { scope: 'row' }, k), h('td', { class: 'num' }, integer(v)))))),
        )
      : null,
    h('h4', {}, 'Documents with the most PII'),
    top.length
      ? h(
          'table',
          { class: 'data top-documents' },
          h('thead', {}, h('tr', {}, ...['Document', 'Incidents', 'Density', 'PII types'].map((c) => h('th', { scope: 'col' }, c)))),
          h('tbody', {}, top.map((d) => h('tr', {}, h('th', { scope: 'row', class: 'source' }, show(d.source)), h('td', { class: 'num' }, integer(d.total_pii_incidents)), h('td', { class: 'num' }, `${decimal(d.pii_density_score)}/10`), h('td', {}, show(d.pii_types_found))))),
        )
      : h('p', { class: 'muted' }, 'No document holds PII.'),
  );
}
