// Questions over one case or several: the answer with its sources (a source opens that
// document in its case's list), a running indicator while the model works, and the questions
// and answers asked. These are kept for the browser session (a reload keeps them, closing the
// tab does not) unless the user asks to keep them on this computer; the next user of a shared
// browser does not see them. A history belongs to the API key it was made with: it is cleared
// when the key changes, and a kept one is shown only once the same key is in use.
import { failed, get, keyEvents, keyFingerprint } from './api';
import { fill, h } from './dom';
import type { Workspace } from './workspace';

interface Answer {
  question: string;
  answer: string;
  sources: string[];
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
      h('h3', {}, 'Ask a question'),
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
    fill(
      this.scope,
      scope.length === 0
        ? 'Open a case, or tick cases in the list, to ask a question.'
        : [scope.length === 1 ? 'Asking case ' : `Asking ${scope.length} cases: `, ...scope.flatMap((id, i) => [i ? ', ' : '', h('strong', {}, id)])],
    );
  }

  private async ask(e: Event): Promise<void> {
    e.preventDefault();
    const question = this.question.value.trim();
    const cases = this.ws.questionScope();
    if (!question || cases.length === 0) return;
    this.failure.hidden = true;
    this.submit.disabled = true;
    this.running.hidden = false;
    fill(this.running, h('span', { class: 'spinner', 'aria-hidden': 'true' }), `Verquill is reading ${cases.length === 1 ? `case ${cases[0]}` : `${cases.length} cases`} and writing an answer…`);
    try {
      const reply =
        cases.length === 1
          ? await get<Answer>('/advisors/retrieval/question_case/', { question, case_id: cases[0] })
          : await get<Answer>('/advisors/retrieval/question_cases/', { question, case_ids: cases });
      this.history.unshift({ question: reply.question, answer: reply.answer, sources: reply.sources ?? [], cases, at: new Date().toISOString() });
      this.history = this.history.slice(0, HISTORY_LIMIT);
      this.waiting = null; // another key's history gives way to the one asked now
      this.save();
      this.question.value = '';
      this.render();
      (this.list.firstElementChild as HTMLElement | null)?.focus();
    } catch (err) {
      this.failure.hidden = false;
      fill(this.failure, failed('The question could not be answered', err));
    } finally {
      this.submit.disabled = false;
      this.running.hidden = true;
      fill(this.running);
    }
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
    if (this.history.length === 0) {
      fill(this.list, h('li', { class: 'muted' }, 'No questions asked yet.'));
      return;
    }
    fill(
      this.list,
      this.history.map((entry) =>
        h(
          'li',
          { class: 'qa', tabindex: '-1' },
          h('div', { class: 'qa-meta muted small' }, `${entry.cases.length === 1 ? 'Case' : 'Cases'} ${entry.cases.join(', ')} · ${new Date(entry.at).toLocaleString()}`),
          h('p', { class: 'qa-question' }, entry.question),
          h('div', { class: 'qa-answer' }, entry.answer),
          entry.sources.length
            ? h(
                'div',
                { class: 'qa-sources' },
                h('span', { class: 'muted small' }, 'Sources: '),
                entry.sources.map((source) =>
                  h('button', { type: 'button', class: 'source-link', title: 'Show this document in the list', onclick: () => this.ws.showSource(source, entry.cases) }, source),
                ),
              )
            : h('div', { class: 'qa-sources muted small' }, 'No sources.'),
        ),
      ),
    );
  }
}
