// Exact-word search over the cases in scope (the open case, or those ticked in the list): a
// query box with its syntax explained, the passages found grouped by document with their
// matched words marked, more of them on request, each opening the document viewer at its first
// matched word; and the search-term report, which counts the documents and passages each term
// of a list finds, as a table or a CSV file. A query the service cannot read has its reason
// shown and the character it names selected in the box and underlined. Positions from the
// service count code points; they are turned into the page's UTF-16 offsets here. The passages
// and the terms are put in as text.
import { ApiError, failed, get, keyEvents, postForBlob, request } from './api';
import { count, fill, h, saveFile, show, uid } from './dom';
import { downloadName, openViewer, type PassageTarget } from './viewer';
import { casesText, type Workspace } from './workspace';

export interface Highlight {
  start: number;
  end: number;
}

export interface Snippet {
  text: string;
  start: number;
  highlights: Highlight[];
}

export interface SearchHit {
  case_id: string;
  source: string | null; // null for a chunk stored without one
  page: number | null;
  char_start: number | null;
  char_end: number | null;
  score: number;
  snippet: Snippet;
}

interface SearchReply {
  query: string;
  total: number;
  documents: number;
  limit: number;
  offset: number;
  hits: SearchHit[];
}

export interface TermCounts {
  term: string;
  documents: number | null;
  chunks: number | null;
  unique_documents: number | null;
  error: string | null;
}

interface TermsReply {
  terms: TermCounts[];
  documents_hit: number;
  documents_total: number;
}

const RETRIEVAL = '/advisors/retrieval';
const PAGE_SIZE = 20;
// The most terms the service takes in one report.
export const MAX_TERMS = 500;

// Where each code point of `text` starts, in UTF-16 units, and its length at the end: the
// offset of code point n is [n], for n from 0 to the number of code points.
function codePointOffsets(text: string): number[] {
  const out = [0];
  for (const c of text) out.push(out[out.length - 1] + c.length);
  return out;
}

// A run of a snippet: marked as a matched word or not.
export interface SnippetRun {
  text: string;
  mark: boolean;
}

// The snippet cut at its highlights (code points of its text), in order: highlights that overlap
// make one mark, ones out of the text are clipped or dropped.
export function snippetRuns(snippet: Snippet): SnippetRun[] {
  const text = snippet.text ?? '';
  const offsets = codePointOffsets(text);
  const last = offsets.length - 1;
  const at = (n: number) => offsets[Math.max(0, Math.min(last, Math.trunc(n)))];
  const spans = (snippet.highlights ?? [])
    .filter((hl) => Number.isFinite(hl?.start) && Number.isFinite(hl?.end))
    .map((hl) => [at(hl.start), at(hl.end)])
    .filter(([s, e]) => e > s)
    .sort((a, b) => a[0] - b[0]);
  const out: SnippetRun[] = [];
  let done = 0;
  for (const [s, e] of spans) {
    if (e <= done) continue;
    const from = Math.max(s, done);
    if (from > done) out.push({ text: text.slice(done, from), mark: false });
    const previous = out[out.length - 1];
    // A highlight that starts inside the one before extends it.
    if (from === done && previous?.mark) previous.text += text.slice(from, e);
    else out.push({ text: text.slice(from, e), mark: true });
    done = e;
  }
  if (done < text.length) out.push({ text: text.slice(done), mark: false });
  return out;
}

// Where the viewer opens a hit: its first matched word, as a span of its document (the chunk's
// span plus where the snippet starts in the chunk plus where the word is in the snippet), or the
// chunk's span when no word is marked; no span for a chunk stored without one.
export function hitTarget(hit: SearchHit & { source: string }): PassageTarget {
  const base = { case_id: hit.case_id, source: hit.source, page: hit.page ?? null, what: 'the passage found' };
  if (hit.char_start === null || hit.char_start === undefined) return { ...base, char_start: null, char_end: null };
  const first = [...(hit.snippet?.highlights ?? [])].filter((hl) => hl.end > hl.start).sort((a, b) => a.start - b.start)[0];
  if (!first) return { ...base, char_start: hit.char_start, char_end: hit.char_end ?? null };
  const at = hit.char_start + (hit.snippet.start ?? 0);
  return { ...base, char_start: at + first.start, char_end: at + first.end, what: 'the word found' };
}

// The hits of one document of one case, in their rank.
export interface DocumentHits {
  case_id: string;
  source: string | null;
  hits: SearchHit[];
}

// The hits grouped by document, the documents in the order of their best hit (hits come ranked).
export function groupHits(hits: SearchHit[]): DocumentHits[] {
  const groups = new Map<string, DocumentHits>();
  for (const hit of hits) {
    const key = JSON.stringify([hit.case_id, hit.source]);
    let group = groups.get(key);
    if (!group) groups.set(key, (group = { case_id: hit.case_id, source: hit.source, hits: [] }));
    group.hits.push(hit);
  }
  return [...groups.values()];
}

// "12 passages in 5 documents".
export function totalText(total: number, documents: number): string {
  if (total === 0) return 'No passage matches';
  return `${count(total, 'passage')} in ${count(documents, 'document')}`;
}

// The part of `query` that a refusal's position names, as UTF-16 offsets for a selection: the
// character at `position` (code points from 1), the end of the query for a position past it
// (something is missing there), the whole query for 0.
export function errorMark(query: string, position: number): { start: number; end: number } {
  const offsets = codePointOffsets(query);
  const length = offsets.length - 1;
  if (!Number.isInteger(position) || position <= 0) return { start: 0, end: query.length };
  if (position > length) return { start: query.length, end: query.length };
  return { start: offsets[position - 1], end: offsets[position] };
}

// The position a refused query names (see errorMark), or null when the refusal names none.
export function errorPosition(e: unknown): number | null {
  if (!(e instanceof ApiError) || e.status !== 422) return null;
  const body = e.body as { position?: unknown } | null;
  return body && typeof body.position === 'number' && Number.isInteger(body.position) && body.position >= 0 ? body.position : null;
}

// The terms of a report as the service reads them: one a line, blank lines left out.
export function reportTerms(text: string): string[] {
  return text.split(/\r\n|\r|\n/).filter((line) => line.trim() !== '');
}

// The syntax, as the help table shows it: what to type, what it finds.
const SYNTAX: [string, string][] = [
  ['lease termination', 'passages with both words, anywhere in the passage'],
  ['"notice of default"', 'these words together, in this order'],
  ['lease OR tenancy', 'either word'],
  ['lease AND rent', 'both words (the same as without AND)'],
  ['lease NOT sublease', 'lease, in passages without sublease'],
  ['(lease OR tenancy) AND notice', 'parentheses group the parts of a query'],
  ['indemnif*', 'any word that starts with it: indemnify, indemnification…'],
  ['acme w/5 recall', 'both words, at most 5 words apart, in either order'],
  ['notice pre/3 termination', 'notice, then termination at most 3 words after it'],
  ['source:"pleadings/"', 'only documents whose source starts with pleadings/'],
];

function syntaxHelp(): HTMLElement {
  return h(
    'details',
    { class: 'syntax-help' },
    h('summary', {}, 'Search syntax'),
    h(
      'table',
      { class: 'data compact' },
      h('caption', { class: 'visually-hidden' }, 'What to type, and what it finds'),
      h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Type'), h('th', { scope: 'col' }, 'To find'))),
      h(
        'tbody',
        {},
        SYNTAX.map(([type, finds]) => h('tr', {}, h('td', {}, h('code', {}, type)), h('td', {}, finds))),
      ),
    ),
    h(
      'p',
      { class: 'muted small' },
      'AND, OR and NOT count only in capitals ("and" is a word). Capitals and accents do not matter in words: Résumé finds resume. ',
      'w/N and pre/N bind first, then NOT, then AND, then OR: a OR b c reads a OR (b AND c).',
    ),
  );
}

// One page of hits, with what came before it.
interface Shown {
  query: string;
  cases: string[];
  total: number;
  documents: number;
  hits: SearchHit[];
  // The service gave no more hits than these (the index changed since the first page).
  ended: boolean;
}

export class SearchPanel {
  readonly el: HTMLElement;
  private readonly heading = h('h3', { class: 'search-heading' }, 'Search the documents');
  private readonly scope = h('p', { class: 'scope' });
  private readonly query: HTMLInputElement;
  // Under the box, the query again in transparent text, to underline the character a refusal names.
  private readonly mirrorText = h('span', { class: 'query-mirror-text' });
  private readonly mirror = h('div', { class: 'query-mirror', 'aria-hidden': 'true' }, this.mirrorText);
  private readonly submit: HTMLButtonElement;
  private readonly failure = h('p', { class: 'notice error query-error', id: uid('query-error'), role: 'alert', hidden: true });
  private readonly running = h('div', { class: 'running', role: 'status', 'aria-live': 'polite', hidden: true });
  private readonly results = h('div', { class: 'search-results' });
  private readonly report: TermReport;
  private shown: Shown | null = null;
  // The search whose reply is awaited; a reply to an earlier one is dropped.
  private ticket = 0;

  constructor(private readonly ws: Workspace) {
    const queryId = uid('search-query');
    this.query = h('input', {
      id: queryId,
      class: 'query',
      type: 'text',
      autocomplete: 'off',
      spellcheck: 'false',
      placeholder: 'e.g. "notice of default" OR indemnif*',
      oninput: () => this.clearMark(),
      onscroll: () => this.alignMirror(),
    });
    this.submit = h('button', { type: 'submit' }, 'Search');
    const form = h(
      'form',
      { class: 'search', role: 'search', onsubmit: (e: Event) => void this.search(e) },
      h('label', { for: queryId }, 'Search for'),
      h('div', { class: 'row' }, h('div', { class: 'query-box' }, this.mirror, this.query), this.submit),
      syntaxHelp(),
    );
    this.report = new TermReport();
    this.el = h('div', { class: 'search-panel' }, this.heading, this.scope, form, this.failure, this.running, this.results, this.report.el);
    keyEvents.addEventListener('change', () => this.clear());
  }

  renderScope(): void {
    const scope = this.ws.questionScope();
    const open = this.ws.currentCase();
    fill(this.heading, scope.length === 0 ? 'Search the documents' : `Search ${casesText(scope)}`);
    if (scope.length === 0) fill(this.scope, 'Open a case, or tick cases in the list, to search them.');
    else if (scope.length === 1 && scope[0] === open) fill(this.scope, 'Searching the documents of case ', h('strong', {}, open), '.');
    else {
      fill(
        this.scope,
        scope.length === 1 ? 'Searching case ' : `Searching ${scope.length} cases: `,
        scope.flatMap((id, i) => [i ? ', ' : '', h('strong', {}, id)]),
        h('span', { class: 'muted' }, open && !scope.includes(open) ? ` — the cases ticked in the list; the open case ${open} is not searched.` : ' — the cases ticked in the list.'),
      );
    }
    this.report.renderScope(scope);
  }

  // Results, refusals and reports go when the key changes: they were another key's to see.
  private clear(): void {
    this.ticket += 1;
    this.submit.disabled = false;
    this.results.removeAttribute('aria-busy');
    this.running.hidden = true;
    this.shown = null;
    fill(this.results);
    this.say(null);
    this.clearMark();
    this.report.clear();
  }

  private say(text: string | null): void {
    this.failure.hidden = text === null;
    fill(this.failure, text ?? '');
    if (text === null) this.query.removeAttribute('aria-describedby');
    else this.query.setAttribute('aria-describedby', this.failure.id);
  }

  private async search(e: Event): Promise<void> {
    e.preventDefault();
    const query = this.query.value;
    const cases = this.ws.questionScope();
    if (cases.length === 0) return;
    this.clearMark();
    // A query of spaces goes to the service, which says why it finds nothing to search for.
    if (query === '') {
      this.say('Type what to search for: words, "a phrase", or a query as the syntax below shows.');
      this.query.focus();
      return;
    }
    const ticket = ++this.ticket;
    this.say(null);
    this.submit.disabled = true;
    this.results.setAttribute('aria-busy', 'true');
    this.running.hidden = false;
    fill(this.running, h('span', { class: 'spinner', 'aria-hidden': 'true' }), `Searching ${casesText(cases)}…`);
    try {
      const reply = await get<SearchReply>(`${RETRIEVAL}/search/`, { q: query, case_ids: cases, limit: String(PAGE_SIZE), offset: '0' });
      if (ticket !== this.ticket) return;
      this.shown = { query, cases, total: reply.total, documents: reply.documents, hits: reply.hits ?? [], ended: false };
      this.render(null);
    } catch (err) {
      if (ticket !== this.ticket) return;
      this.shown = null;
      fill(this.results);
      const position = errorPosition(err);
      if (position === null) {
        this.say(failed('The search failed', err));
      } else {
        this.say(failed('Check the query', err));
        this.markError(query, position);
      }
    } finally {
      if (ticket === this.ticket) {
        this.submit.disabled = false;
        this.results.removeAttribute('aria-busy');
        this.running.hidden = true;
        fill(this.running);
      }
    }
  }

  // Selects the character `position` names in the box and underlines it in the mirror.
  private markError(query: string, position: number): void {
    const { start, end } = errorMark(query, position);
    // Past the end of the query: a space after it stands for what is missing.
    fill(this.mirrorText, query.slice(0, start), h('span', { class: 'error-at' }, end > start ? query.slice(start, end) : '\u00a0'), query.slice(end));
    this.mirror.classList.add('marked');
    this.query.setAttribute('aria-invalid', 'true');
    this.query.focus();
    this.query.setSelectionRange(start, end);
    this.alignMirror();
    // Selecting scrolls a long query to the selection; the mirror follows once it has.
    requestAnimationFrame(() => this.alignMirror());
  }

  private clearMark(): void {
    if (!this.mirror.classList.contains('marked')) return;
    this.mirror.classList.remove('marked');
    fill(this.mirrorText);
    this.query.removeAttribute('aria-invalid');
  }

  private alignMirror(): void {
    this.mirrorText.style.transform = `translateX(${-this.query.scrollLeft}px)`;
  }

  private async more(button: HTMLButtonElement): Promise<void> {
    const shown = this.shown;
    if (!shown) return;
    const ticket = this.ticket;
    button.disabled = true;
    fill(button, 'Loading more…');
    try {
      const reply = await get<SearchReply>(`${RETRIEVAL}/search/`, { q: shown.query, case_ids: shown.cases, limit: String(PAGE_SIZE), offset: String(shown.hits.length) });
      if (ticket !== this.ticket || this.shown !== shown) return;
      const first = shown.hits.length;
      const hits = reply.hits ?? [];
      shown.hits.push(...hits);
      shown.total = reply.total;
      shown.documents = reply.documents;
      shown.ended = hits.length === 0;
      this.render(first);
    } catch (err) {
      if (ticket !== this.ticket || this.shown !== shown) return;
      button.disabled = false;
      fill(button, 'Show more');
      this.ws.notify(failed('More results could not be loaded', err), 'error');
    }
  }

  // Shows the hits; `focusFrom`, when given, is the first hit newly loaded, which takes the focus.
  private render(focusFrom: number | null): void {
    const shown = this.shown;
    if (!shown) return;
    const several = shown.cases.length > 1;
    const index = new Map(shown.hits.map((hit, i) => [hit, i]));
    const groups = groupHits(shown.hits);
    const remaining = !shown.ended && shown.hits.length < shown.total;
    const moreButton = h('button', { type: 'button', class: 'secondary', onclick: () => void this.more(moreButton) }, 'Show more');
    fill(
      this.results,
      h(
        'div',
        { class: 'search-summary', role: 'status' },
        h('p', { class: 'search-total' }, totalText(shown.total, shown.documents)),
        h('p', { class: 'muted small' }, `for “${shown.query}” in ${casesText(shown.cases)}`),
      ),
      groups.length
        ? h(
            'ol',
            { class: 'search-docs', 'aria-label': 'Documents found' },
            groups.map((group) =>
              h(
                'li',
                { class: 'search-doc', 'data-case': group.case_id, 'data-source': group.source },
                h('h4', { class: 'search-source' }, group.source ?? 'A passage without a source', several ? h('span', { class: 'muted small' }, ` · case ${group.case_id}`) : null),
                h(
                  'ol',
                  { class: 'search-hits', 'aria-label': `Passages of ${group.source ?? 'a document without a source'}` },
                  group.hits.map((hit) => h('li', {}, this.hitButton(hit, index.get(hit)!))),
                ),
              ),
            ),
          )
        : null,
      remaining ? h('div', { class: 'row show-more' }, moreButton, h('span', { class: 'muted small' }, `${show(shown.hits.length)} of ${count(shown.total, 'passage')} shown`)) : null,
    );
    if (focusFrom !== null) this.results.querySelector<HTMLElement>(`[data-hit="${focusFrom}"]`)?.focus();
  }

  private hitButton(hit: SearchHit, n: number): HTMLButtonElement {
    const source = hit.source;
    const runs = snippetRuns(hit.snippet ?? { text: '', start: 0, highlights: [] });
    const pieces = runs.flatMap((run) => (run.mark ? [h('mark', {}, pageBreaks(run.text))] : pageBreaks(run.text)));
    return h(
      'button',
      {
        type: 'button',
        class: 'hit',
        'data-hit': n,
        title: source !== null ? 'Open the document at this passage' : 'This passage names no document to open',
        disabled: source === null,
        onclick: () => {
          if (source !== null) openViewer(hitTarget({ ...hit, source }), () => void this.ws.showSource(source, [hit.case_id]));
        },
      },
      hit.page !== null && hit.page !== undefined ? h('span', { class: 'hit-page' }, `Page ${hit.page}`) : null,
      h('span', { class: 'snippet' }, (hit.snippet?.start ?? 0) > 0 ? '…' : '', pieces),
    );
  }
}

// A snippet's text with its form feeds (page breaks of a PDF) shown as a thin rule.
function pageBreaks(text: string): (string | HTMLElement)[] {
  return text.split('\f').flatMap((part, i) => (i ? [h('span', { class: 'snippet-break', title: 'Page break' }), part] : [part]));
}

// The search-term report: for each term of a list, the documents and passages it finds and the
// documents no other term finds, with the documents any term finds; the same as a CSV file.
class TermReport {
  readonly el: HTMLElement;
  private readonly terms: HTMLTextAreaElement;
  private readonly run: HTMLButtonElement;
  private readonly download: HTMLButtonElement;
  private readonly termCount = h('span', { class: 'muted small term-count' });
  private readonly status = h('p', { class: 'report-status', role: 'status', 'aria-live': 'polite' });
  private readonly table = h('div', { class: 'term-table' });
  private scope: string[] = [];
  // The terms and cases of the report shown, which the CSV is made of.
  private last: { terms: string; cases: string[] } | null = null;
  private ticket = 0;

  constructor() {
    const termsId = uid('search-terms');
    this.terms = h('textarea', {
      id: termsId,
      rows: 6,
      spellcheck: 'false',
      placeholder: 'acme w/5 recall\n"notice of default"\nindemnif*',
      oninput: () => this.countTerms(),
      onkeydown: (e: KeyboardEvent) => {
        if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          form.requestSubmit();
        }
      },
    });
    this.run = h('button', { type: 'submit' }, 'Run report');
    this.download = h('button', { type: 'button', class: 'secondary', hidden: true, onclick: () => void this.downloadCsv() }, 'Download CSV');
    const form = h(
      'form',
      { class: 'term-form', onsubmit: (e: Event) => void this.runReport(e) },
      h('label', { for: termsId }, 'Terms, one per line'),
      this.terms,
      h('div', { class: 'row' }, this.run, this.download, this.termCount, h('span', { class: 'muted small' }, 'Ctrl+Enter also runs it.')),
    );
    this.el = h(
      'section',
      { class: 'term-report', 'aria-label': 'Search-term report' },
      h('h3', {}, 'Search-term report'),
      h('p', { class: 'muted small' }, `How many documents and passages each term finds, and how many documents only that term finds; at most ${MAX_TERMS} terms.`),
      form,
      this.status,
      this.table,
    );
    this.countTerms();
  }

  renderScope(scope: string[]): void {
    this.scope = scope;
    this.run.disabled = scope.length === 0;
  }

  clear(): void {
    this.ticket += 1;
    this.last = null;
    this.download.hidden = true;
    fill(this.table);
    this.say('');
  }

  private say(text: string, error = false): void {
    this.status.className = `report-status${error ? ' notice error' : ''}`;
    this.status.setAttribute('role', error ? 'alert' : 'status');
    fill(this.status, text);
  }

  private countTerms(): void {
    const n = reportTerms(this.terms.value).length;
    this.termCount.classList.toggle('flag', n > MAX_TERMS);
    fill(this.termCount, n > MAX_TERMS ? `${count(n, 'term')}: at most ${MAX_TERMS} in one report` : n ? count(n, 'term') : '');
  }

  private body(terms: string, cases: string[]): FormData {
    const data = new FormData();
    for (const id of cases) data.append('case_ids', id);
    data.append('terms', terms);
    return data;
  }

  private async runReport(e: Event): Promise<void> {
    e.preventDefault();
    const terms = this.terms.value;
    const cases = this.scope;
    if (cases.length === 0) return;
    if (reportTerms(terms).length === 0) {
      this.say('Type the terms to count, one per line.', true);
      this.terms.focus();
      return;
    }
    const ticket = ++this.ticket;
    this.run.disabled = true;
    this.say(`Counting ${count(reportTerms(terms).length, 'term')} in ${casesText(cases)}…`);
    try {
      const reply = await request<TermsReply>('POST', `${RETRIEVAL}/search_terms/`, this.body(terms, cases));
      if (ticket !== this.ticket) return;
      this.last = { terms, cases };
      this.renderTable(reply, cases);
      this.download.hidden = false;
      const failures = reply.terms.filter((t) => t.error !== null).length;
      this.say(
        `${show(reply.documents_hit)} of ${count(reply.documents_total, 'document')} in ${casesText(cases)} found by at least one term` +
          (failures ? `; ${failures === 1 ? '1 term' : `${failures} terms`} could not be read.` : '.'),
      );
    } catch (err) {
      if (ticket !== this.ticket) return;
      this.say(failed('The report could not be made', err), true);
    } finally {
      if (ticket === this.ticket) this.run.disabled = this.scope.length === 0;
    }
  }

  private renderTable(reply: TermsReply, cases: string[]): void {
    const cell = (n: number | null) => h('td', { class: 'num' }, n === null ? '—' : show(n));
    fill(
      this.table,
      h(
        'table',
        { class: 'data terms' },
        h('caption', { class: 'visually-hidden' }, `Search-term report over ${casesText(cases)}`),
        h('thead', {}, h('tr', {}, ['Term', 'Documents', 'Passages', 'Only this term', 'Error'].map((c, i) => h('th', { scope: 'col', class: i > 0 && i < 4 ? 'num' : null }, c)))),
        h(
          'tbody',
          {},
          reply.terms.map((t) =>
            h(
              'tr',
              { class: t.error !== null ? 'term-error' : null },
              h('th', { scope: 'row', class: 'term' }, t.term),
              cell(t.documents),
              cell(t.chunks),
              cell(t.unique_documents),
              h('td', { class: 'error' }, t.error ?? ''),
            ),
          ),
        ),
        h('tfoot', {}, h('tr', {}, h('th', { scope: 'row' }, 'Any term'), cell(reply.documents_hit), h('td', { colspan: 3, class: 'muted small' }, `of ${count(reply.documents_total, 'document')}`))),
      ),
    );
  }

  private async downloadCsv(): Promise<void> {
    const last = this.last;
    if (!last) return;
    this.download.disabled = true;
    try {
      const { blob, headers } = await postForBlob(`${RETRIEVAL}/search_terms/`, this.body(last.terms, last.cases), 'text/csv');
      const name = downloadName(headers.get('Content-Disposition'), 'search-terms.csv');
      saveFile(blob, name);
      this.say(`Downloaded “${name}”.`);
    } catch (err) {
      this.say(failed('The CSV could not be downloaded', err), true);
    } finally {
      this.download.disabled = false;
    }
  }
}
