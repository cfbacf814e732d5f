// Questions over one case or several: the answer with its sources (a source opens that
// document in its case's list), a running indicator while the model works, and the session's
// questions and answers, kept in the browser's storage so that they survive a reload.
import { errorText, get } from './api';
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

const HISTORY_KEY = 'verquill.history.v1';
const HISTORY_LIMIT = 100;

function loadHistory(): Entry[] {
  try {
    const stored = JSON.parse(localStorage.getItem(HISTORY_KEY) ?? '[]');
    return Array.isArray(stored) ? stored.filter((e) => e && typeof e.question === 'string') : [];
  } catch {
    return [];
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
  private history: Entry[] = loadHistory();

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
      h('div', { class: 'list-head' }, h('h3', {}, 'Questions and answers'), h('button', { type: 'button', class: 'secondary small', onclick: () => this.clear() }, 'Clear history')),
      this.list,
    );
    this.running.hidden = true;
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
      this.save();
      this.question.value = '';
      this.render();
      (this.list.firstElementChild as HTMLElement | null)?.focus();
    } catch (err) {
      this.failure.hidden = false;
      fill(this.failure, `The question could not be answered: ${errorText(err)}`);
    } finally {
      this.submit.disabled = false;
      this.running.hidden = true;
      fill(this.running);
    }
  }

  private save(): void {
    try {
      localStorage.setItem(HISTORY_KEY, JSON.stringify(this.history));
    } catch {
      // A full storage keeps the history of this page only.
    }
  }

  private clear(): void {
    this.history = [];
    this.save();
    this.render();
  }

  private render(): void {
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
