// Questions over one case or several. The answer appears as the model writes it; once the
// service has checked its quotes, its markers become buttons that show what they cite, the
// sentences that no quote found in the documents supports are marked, and each numbered source
// opens its document at the cited passage (see citations.ts, viewer.ts). A running indicator
// shows while the model works. The questions and answers, with their citations, are kept for
// the browser session (a reload keeps them, closing the tab does not) unless the user asks to
// keep them on this computer; the next user of a shared browser does not see them. A history
// belongs to the API key it was made with: it is cleared when the key changes, and a kept one
// is shown only once the same key is in use.
import { ApiError, failed, get, getEvents, keyEvents, keyFingerprint } from './api';
import { type CitationActions, citedAnswer, type CitedParts } from './citations';
import { fill, h } from './dom';
import { openViewer } from './viewer';
import { casesText, type Workspace } from './workspace';

interface Answer extends Partial<CitedParts> {
  question: string;
  answer: string;
  sources: unknown[];
}

interface Entry extends Answer {
  cases: string[];
  at: string;
}

const HISTORY_KEY = 'verquill.history.v2';
const KEEP_KEY = 'verquill.history.keep';
const HISTORY_LIMIT = 100;

// Earlier builds kept every history on the computer, with no owner: it goes.
localStorage.removeItem('verquill.history.v1');

interface Stored {
  owner: string; // keyFingerprint() of the key it was made with
  entries: Entry[];
}

function read(storage: Storage): Stored | null {
  try {
    const stored = JSON.parse(storage.getItem(HISTORY_KEY) ?? 'null');
    if (!stored || typeof stored.owner !== 'string' || !Array.isArray(stored.entries)) return null;
    return { owner: stored.owner, entries: stored.entries.filter((e: Entry) => e && typeof e.question === 'string') };
  } catch {
    return null;
  }
}

export class AskPanel {
  readonly el: HTMLElement;
  private readonly heading = h('h3', { class: 'ask-heading' }, 'Ask a question');
  private readonly scope = h('p', { class: 'scope' });
  private readonly question: HTMLTextAreaElement;
  private readonly submit: HTMLButtonElement;
  private readonly form: HTMLFormElement;
  private readonly running = h('div', { class: 'running', role: 'status', 'aria-live': 'polite' });
  private readonly failure = h('p', { class: 'notice error', role: 'alert', hidden: true });
  private readonly list = h('ol', { class: 'history', 'aria-label': 'Questions and answers' });
  private readonly keep: HTMLInputElement;
  private readonly note = h('p', { class: 'muted small history-note' });
  private history: Entry[] = [];
  // The answer being written, shown above the history until it is complete.
  private live: HTMLElement | null = null;
  private asking: AbortController | null = null;
  // A kept history made with another key than the one in use (none yet, after a restart):
  // shown once that key is entered, dropped when another one is.
  private waiting: Stored | null = null;

  constructor(private readonly ws: Workspace) {
    this.question = h('textarea', {
      id: 'question',
      rows: 3,
      required: true,
      placeholder: 'e.g. When was the supply agreement terminated, and by whom?',
      onkeydown: (e: KeyboardEvent) => {
        if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          this.form.requestSubmit();
        }
      },
    });
    this.submit = h('button', { type: 'submit' }, 'Ask');
    this.keep = h('input', { type: 'checkbox', id: 'keep-history', onchange: () => this.setKeep(this.keep.checked) });
    this.keep.checked = localStorage.getItem(KEEP_KEY) === '1';
    this.form = h(
      'form',
      { class: 'ask', onsubmit: (e: Event) => this.ask(e) },
      h('label', { for: 'question' }, 'Question'),
      this.question,
      h('div', { class: 'row' }, this.submit, h('span', { class: 'muted small' }, 'Ctrl+Enter also asks.')),
    );
    this.el = h(
      'div',
      { class: 'ask-panel' },
      this.heading,
      this.scope,
      this.form,
      this.running,
      this.failure,
      h(
        'div',
        { class: 'list-head' },
        h('h3', {}, 'Questions and answers'),
        h('label', { class: 'keep small', for: 'keep-history' }, this.keep, 'Keep history on this computer'),
        h('button', { type: 'button', class: 'secondary small', onclick: () => this.clear() }, 'Clear history'),
      ),
      this.note,
      this.list,
    );
    this.running.hidden = true;
    this.load();
    keyEvents.addEventListener('change', () => this.keyChanged());
  }

  private storage(): Storage {
    return this.keep.checked ? localStorage : sessionStorage;
  }

  private load(): void {
    const stored = read(this.storage());
    if (stored && stored.owner !== keyFingerprint()) {
      this.waiting = stored;
      this.history = [];
    } else {
      this.history = stored?.entries ?? [];
    }
    this.render();
  }

  private keyChanged(): void {
    // An answer asked with the other key goes with its history.
    this.asking?.abort();
    if (this.waiting && this.waiting.owner === keyFingerprint()) {
      this.history = this.waiting.entries;
      this.waiting = null;
      this.render();
      return;
    }
    this.waiting = null;
    this.clear();
  }

  private setKeep(on: boolean): void {
    if (on) localStorage.setItem(KEEP_KEY, '1');
    else localStorage.removeItem(KEEP_KEY);
    // The history moves to the chosen storage and leaves the other.
    (on ? sessionStorage : localStorage).removeItem(HISTORY_KEY);
    this.save();
    this.render();
  }

  renderScope(): void {
    const scope = this.ws.questionScope();
    const open = this.ws.currentCase();
    fill(this.heading, scope.length === 0 ? 'Ask a question' : `Ask ${casesText(scope)}`);
    if (scope.length === 0) {
      fill(this.scope, 'Open a case, or tick cases in the list, to ask a question.');
      return;
    }
    const ticked = !(scope.length === 1 && scope[0] === open);
    fill(
      this.scope,
      scope.length === 1 ? 'Asking case ' : `Asking ${scope.length} cases: `,
      scope.flatMap((id, i) => [i ? ', ' : '', h('strong', {}, id)]),
      ticked ? h('span', { class: 'muted' }, open && !scope.includes(open) ? ` — the cases ticked in the list; the open case ${open} is not asked.` : ' — the cases ticked in the list.') : '',
    );
  }

  private async ask(e: Event): Promise<void> {
    e.preventDefault();
    const question = this.question.value.trim();
    const cases = this.ws.questionScope();
    if (!question || cases.length === 0 || this.asking) return;
    const asking = (this.asking = new AbortController());
    this.failure.hidden = true;
    this.submit.disabled = true;
    this.running.hidden = false;
    fill(this.running, h('span', { class: 'spinner', 'aria-hidden': 'true' }), `Verquill is reading ${casesText(cases)} and writing an answer…`);
    const live = this.startLive(question, cases);
    try {
      const reply = await this.streamAnswer(question, cases, live, asking.signal);
      this.history.unshift({ ...reply, cases, at: new Date().toISOString() });
      this.history = this.history.slice(0, HISTORY_LIMIT);
      this.waiting = null; // another key's history gives way to the one asked now
      this.save();
      this.question.value = '';
      this.live = null;
      this.render();
      (this.list.firstElementChild as HTMLElement | null)?.focus();
    } catch (err) {
      this.live = null;
      this.render();
      if (!asking.signal.aborted) {
        this.failure.hidden = false;
        fill(this.failure, failed('The question could not be answered', err));
      }
    } finally {
      if (this.asking === asking) this.asking = null;
      this.submit.disabled = false;
      this.running.hidden = true;
      fill(this.running);
    }
  }

  // The answer to `question` from ask/, shown in `live` as it comes; the older routes of a
  // service without it give the answer whole, with its sources.
  private async streamAnswer(question: string, cases: string[], live: LiveAnswer, signal: AbortSignal): Promise<Answer> {
    let answer = '';
    let parts: CitedParts | null = null;
    let failure: string | null = null;
    let reply: unknown;
    try {
      reply = await getEvents(
        '/advisors/retrieval/ask/',
        { question, case_ids: cases },
        (event) => {
          const data = parseData(event.data);
          if (event.event === 'token') {
            const text = typeof data?.text === 'string' ? data.text : '';
            answer += text;
            live.write(text);
          } else if (event.event === 'citations' && data) {
            parts = data as unknown as CitedParts;
            live.cite(answer, parts);
          } else if (event.event === 'error') {
            failure = typeof data?.detail === 'string' ? data.detail : 'the answer could not be completed';
          }
        },
        signal,
      );
    } catch (e) {
      if (!(e instanceof ApiError && e.routeMissing)) throw e;
      const old =
        cases.length === 1
          ? await get<Answer>('/advisors/retrieval/question_case/', { question, case_id: cases[0] })
          : await get<Answer>('/advisors/retrieval/question_cases/', { question, case_ids: cases });
      return { question: old.question ?? question, answer: old.answer, sources: old.sources ?? [] };
    }
    if (reply !== undefined) {
      // Answered whole, as JSON.
      const whole = reply as Answer;
      return { ...whole, question: whole.question ?? question, sources: whole.sources ?? [] };
    }
    if (failure !== null) throw new ApiError(0, failure);
    const cited = parts as CitedParts | null;
    if (!cited) throw new ApiError(0, 'the answer ended before its sources were checked');
    return { question, answer, sources: cited.sources ?? [], citations: cited.citations ?? [], sentences: cited.sentences ?? [], groundedness: cited.groundedness };
  }

  // The entry of the answer being written, at the top of the list.
  private startLive(question: string, cases: string[]): LiveAnswer {
    const text = document.createTextNode('');
    const answer = h('div', { class: 'qa-answer' }, text);
    const rest = h('div', { class: 'qa-rest' });
    const li = h('li', { class: 'qa live', 'aria-busy': 'true' }, entryHead(cases, null), h('p', { class: 'qa-question' }, question), answer, rest);
    this.live = li;
    this.render();
    return {
      write: (piece) => text.appendData(piece),
      cite: (whole, parts) => {
        const [shown, ...others] = citedAnswer(whole, parts, cases, this.actions(cases));
        answer.replaceWith(shown);
        fill(rest, others);
      },
    };
  }

  // What the citations of an answer over `cases` do: open the viewer, or the document's row.
  private actions(cases: string[]): CitationActions {
    return {
      open: (c) => {
        const { case_id, source } = c;
        if (case_id && source) {
          openViewer({ case_id, source, page: c.page, char_start: c.char_start, char_end: c.char_end, quote: c.quote }, () => void this.ws.showSource(source, [case_id]));
        }
      },
      showSource: (source: string, caseIds: string[]) => void this.ws.showSource(source, caseIds.length ? caseIds : cases),
    };
  }

  private save(): void {
    const storage = this.storage();
    try {
      if (this.waiting) return;
      if (this.history.length === 0) storage.removeItem(HISTORY_KEY);
      else storage.setItem(HISTORY_KEY, JSON.stringify({ owner: keyFingerprint(), entries: this.history }));
    } catch {
      // A full storage keeps the history of this page only.
    }
  }

  private clear(): void {
    this.history = [];
    this.waiting = null;
    localStorage.removeItem(HISTORY_KEY);
    sessionStorage.removeItem(HISTORY_KEY);
    this.render();
  }

  private render(): void {
    fill(
      this.note,
      this.keep.checked
        ? 'Kept in this browser until cleared: anyone who uses this computer with the same key can read it.'
        : 'Kept until this browser tab is closed.',
    );
    if (this.history.length === 0 && !this.live) {
      fill(this.list, h('li', { class: 'muted' }, 'No questions asked yet.'));
      return;
    }
    fill(
      this.list,
      this.live,
      this.history.map((entry) =>
        h(
          'li',
          { class: 'qa', tabindex: '-1' },
          entryHead(entry.cases, entry.at),
          h('p', { class: 'qa-question' }, entry.question),
          Array.isArray(entry.citations)
            ? citedAnswer(entry.answer, { sources: entry.sources ?? [], citations: entry.citations, sentences: entry.sentences ?? [], groundedness: entry.groundedness ?? NaN }, entry.cases, this.actions(entry.cases))
            : this.plainAnswer(entry),
        ),
      ),
    );
  }

  // An answer kept from a service without citations: the text, and its sources by name.
  private plainAnswer(entry: Entry): HTMLElement[] {
    const sources = (entry.sources ?? []).filter((s): s is string => typeof s === 'string');
    return [
      h('div', { class: 'qa-answer' }, entry.answer),
      sources.length
        ? h(
            'div',
            { class: 'qa-sources' },
            h('span', { class: 'muted small' }, 'Sources: '),
            sources.map((source) =>
              h('button', { type: 'button', class: 'source-link', title: 'Show this document in the list', onclick: () => this.ws.showSource(source, entry.cases) }, source),
            ),
          )
        : h('div', { class: 'qa-sources muted small' }, 'No sources.'),
    ];
  }
}

interface LiveAnswer {
  write(piece: string): void;
  cite(answer: string, parts: CitedParts): void;
}

// The heading of an answer: the cases it was asked of, and when (none while it is written).
function entryHead(cases: string[], at: string | null): HTMLElement {
  return h(
    'h4',
    { class: 'qa-meta muted small' },
    `${cases.length === 1 ? 'Case' : 'Cases'} ${cases.join(', ')}`,
    at ? ` · ${new Date(at).toLocaleString()}` : ' · writing…',
  );
}

function parseData(text: string): Record<string, unknown> | null {
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
