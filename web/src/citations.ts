// A cited answer as the reader sees it: its markers ("[1]", "[2][3]", "[1, 3]") as buttons that
// show what they cite, its sentences without a verified quote behind them marked, how much of
// it is supported, and the numbered sources, each opening its document at the cited passage.
// The answer and the quotes stay text: the model and the documents may write anything.
import { type Child, fill, h, show, uid } from './dom';

export interface Citation {
  n: number;
  case_id: string | null;
  source: string | null;
  page: number | null;
  char_start: number | null;
  char_end: number | null;
  quote: string;
  verified: boolean;
}

export interface Sentence {
  text: string;
  citations: number[];
  supported: boolean;
}

// What the service adds to an answer once the model has finished it.
export interface CitedParts {
  sources: unknown[];
  citations: Citation[];
  sentences: Sentence[];
  groundedness: number;
}

export interface CitationActions {
  // Opens the cited document at the passage.
  open(citation: Citation): void;
  // Shows the document in its case's list (a citation whose quote was not found has no passage).
  showSource(source: string, caseIds: string[]): void;
}

// A run of the answer: inside one of its sentences, or between them.
export interface Piece {
  text: string;
  sentence: Sentence | null;
}

// The answer cut into its sentences and what lies between them, in order, so that the answer's
// own line breaks stay. Sentences are found in the answer one after the other; when one is not
// there as written, the sentences alone are shown, one after the other.
export function pieces(answer: string, sentences: Sentence[]): Piece[] {
  const out: Piece[] = [];
  let at = 0;
  for (const sentence of sentences) {
    const text = sentence.text.trim();
    if (!text) continue;
    const found = answer.indexOf(text, at);
    if (found < 0) return sentences.filter((s) => s.text.trim()).flatMap((s, i) => [...(i ? [{ text: ' ', sentence: null }] : []), { text: s.text.trim(), sentence: s }]);
    if (found > at) out.push({ text: answer.slice(at, found), sentence: null });
    out.push({ text, sentence });
    at = found + text.length;
  }
  if (at < answer.length) out.push({ text: answer.slice(at), sentence: null });
  return out;
}

// A text cut at its citation markers: plain runs, and markers with the numbers they carry.
export type Run = string | { marker: string; numbers: number[] };

const MARKER = /\[(\d+(?:\s*,\s*\d+)*)\]/g;

export function markerRuns(text: string): Run[] {
  const out: Run[] = [];
  let at = 0;
  for (const m of text.matchAll(MARKER)) {
    if (m.index! > at) out.push(text.slice(at, m.index));
    out.push({ marker: m[0], numbers: m[1].split(',').map((n) => Number(n.trim())) });
    at = m.index! + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

// "3 of 4 sentences supported (75 %)".
export function groundednessText(sentences: Sentence[], groundedness: number): string {
  const supported = sentences.filter((s) => s.supported).length;
  const share = Number.isFinite(groundedness) ? groundedness : sentences.length ? supported / sentences.length : 0;
  return `${supported} of ${sentences.length} ${sentences.length === 1 ? 'sentence' : 'sentences'} supported (${Math.round(share * 100)} %)`;
}

// Where a citation points: "lease.pdf, page 2".
export function whereText(c: Citation): string {
  const source = c.source ?? 'a passage that was not among those sent';
  return c.page !== null && c.page !== undefined ? `${source}, page ${c.page}` : source;
}

const NOT_FOUND = 'not found in the document';

const byNumber = (citations: Citation[]): Map<number, Citation[]> => {
  const out = new Map<number, Citation[]>();
  for (const c of [...citations].sort((a, b) => a.n - b.n)) {
    const list = out.get(c.n) ?? [];
    list.push(c);
    out.set(c.n, list);
  }
  return out;
};

// The parts of one answer with its citations: the answer, the card a marker opens, the
// groundedness line and the numbered sources. `cases` are the cases the question went to.
export function citedAnswer(answer: string, parts: CitedParts, cases: string[], actions: CitationActions): HTMLElement[] {
  const numbered = byNumber(parts.citations ?? []);
  const card = h('div', { class: 'citation-card', id: uid('citation'), role: 'region', 'aria-live': 'polite', hidden: true });
  let shownMarker: HTMLButtonElement | null = null;

  const closeCard = () => {
    card.hidden = true;
    fill(card);
    shownMarker?.setAttribute('aria-expanded', 'false');
    const back = shownMarker;
    shownMarker = null;
    back?.focus();
  };

  const showCard = (n: number, marker: HTMLButtonElement) => {
    if (shownMarker === marker) {
      closeCard();
      return;
    }
    shownMarker?.setAttribute('aria-expanded', 'false');
    shownMarker = marker;
    marker.setAttribute('aria-expanded', 'true');
    const cited = numbered.get(n) ?? [];
    const titleId = uid('citation-title');
    card.setAttribute('aria-labelledby', titleId);
    fill(
      card,
      h(
        'div',
        { class: 'card-head' },
        h('h4', { id: titleId }, `Source [${n}]`),
        h('button', { type: 'button', class: 'dismiss', 'aria-label': `Close source [${n}]`, title: 'Close', onclick: closeCard }, '×'),
      ),
      cited.map((c) => citationItem(c, cases, actions)),
    );
    card.hidden = false;
  };

  const markerButton = (n: number) => {
    const cited = numbered.get(n)!;
    const label = `Source [${n}]: ${cited.map((c) => `${whereText(c)}${c.verified ? '' : `, ${NOT_FOUND}`}`).join('; ')}`;
    const button: HTMLButtonElement = h(
      'button',
      {
        type: 'button',
        class: `cite${cited.every((c) => c.verified) ? '' : ' unverified'}`,
        'data-n': n,
        'aria-label': label,
        'aria-expanded': 'false',
        'aria-controls': card.id,
        title: cited.map((c) => `“${c.quote}” — ${whereText(c)}${c.verified ? '' : ` (${NOT_FOUND})`}`).join('\n'),
        onclick: () => showCard(n, button),
      },
      `[${n}]`,
    );
    return button;
  };

  const withMarkers = (text: string): Child[] =>
    markerRuns(text).flatMap((run): Child[] => {
      if (typeof run === 'string') return [run];
      if (!run.numbers.some((n) => numbered.has(n))) return [run.marker];
      return [h('span', { class: 'markers' }, run.numbers.map((n) => (numbered.has(n) ? markerButton(n) : `[${n}]`)))];
    });

  const text = h(
    'div',
    { class: 'qa-answer' },
    pieces(answer, parts.sentences ?? []).flatMap((piece): Child[] => {
      if (!piece.sentence) return withMarkers(piece.text);
      if (piece.sentence.supported) return [h('span', { class: 'sentence' }, withMarkers(piece.text))];
      return [h(
        'span',
        { class: 'sentence unsupported', title: 'No quote found in the documents supports this sentence.' },
        withMarkers(piece.text),
        h('span', { class: 'visually-hidden' }, ' (not supported by the cited documents)'),
      )];
    }),
  );

  const sentences = parts.sentences ?? [];
  const supported = sentences.filter((s) => s.supported).length;
  const grounded = sentences.length
    ? h(
        'p',
        { class: `groundedness small ${supported === sentences.length ? 'all' : 'partly'}` },
        groundednessText(sentences, parts.groundedness),
        supported < sentences.length ? h('span', { class: 'muted' }, ' · a wavy underline marks a sentence that no quote found in the documents supports') : null,
      )
    : null;

  const list = numbered.size
    ? h(
        'div',
        { class: 'qa-sources' },
        h('span', { class: 'muted small' }, 'Sources: '),
        h(
          'ol',
          { class: 'qa-citations', 'aria-label': 'Sources' },
          [...numbered].map(([n, cited]) =>
            h(
              'li',
              { 'data-n': n },
              h('span', { class: 'cite-n' }, `[${n}]`),
              cited.flatMap((c) => [
                h('button', { type: 'button', class: 'source-link', title: c.verified ? 'Open the document at the cited passage' : 'Show this document in the list', onclick: () => openOrShow(c, cases, actions), disabled: !c.source }, whereText(c)),
                c.verified ? null : h('span', { class: 'flag small' }, NOT_FOUND),
              ]),
            ),
          ),
        ),
      )
    : h('div', { class: 'qa-sources muted small' }, 'No sources cited.');

  // The documents the answer drew on that it does not cite, as the list shows them.
  const cited = new Set(parts.citations?.map((c) => c.source));
  const consulted = (parts.sources ?? []).map(sourceName).filter((s): s is string => s !== null && !cited.has(s));
  const more = consulted.length
    ? h(
        'div',
        { class: 'qa-sources more' },
        h('span', { class: 'muted small' }, 'Also read: '),
        [...new Set(consulted)].map((source) => h('button', { type: 'button', class: 'source-link', title: 'Show this document in the list', onclick: () => actions.showSource(source, cases) }, source)),
      )
    : null;

  const all: (HTMLElement | null)[] = [text, card, grounded, list, more];
  return all.filter((e): e is HTMLElement => e !== null);
}

// A source of the reply: a name, or an entry that names it.
function sourceName(s: unknown): string | null {
  if (typeof s === 'string') return s;
  if (s && typeof s === 'object' && 'source' in s) return show((s as { source: unknown }).source);
  return null;
}

function openOrShow(c: Citation, cases: string[], actions: CitationActions): void {
  if (!c.source) return;
  if (c.verified && c.case_id) actions.open(c);
  else actions.showSource(c.source, c.case_id ? [c.case_id] : cases);
}

function citationItem(c: Citation, cases: string[], actions: CitationActions): HTMLElement {
  return h(
    'div',
    { class: `cite-item ${c.verified ? 'verified' : 'unverified'}` },
    h('p', { class: 'cite-where' }, h('strong', {}, c.source ?? '—'), c.page !== null && c.page !== undefined ? `, page ${c.page}` : '', cases.length > 1 && c.case_id ? h('span', { class: 'muted' }, ` · case ${c.case_id}`) : null),
    h('blockquote', { class: 'cite-quote' }, c.quote),
    c.verified
      ? h('p', { class: 'cite-status small' }, '✓ Quoted from the document.')
      : h('p', { class: 'cite-status small flag' }, `⚠ Quote ${NOT_FOUND}: these are the model's words, not the document's.`),
    c.source
      ? h(
          'button',
          { type: 'button', class: 'secondary small', onclick: () => openOrShow(c, cases, actions) },
          c.verified && c.case_id ? 'Show in the document' : 'Show the document in the list',
        )
      : null,
  );
}
