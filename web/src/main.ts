// The case team's page: the cases on the left; the open case's documents, questions, searches
// and PII analyses on the right.
import './app.css';
import { enterKey, failed, form, get, hasKey, keyEvents, needsKey, request, setKeyPrompt } from './api';
import { askApiKey, confirmAction } from './dialogs';
import { count, dismissButton, fill, h } from './dom';
import { DocumentsPanel } from './documents';
import { AskPanel } from './ask';
import { PiiPanel } from './pii';
import { SearchPanel } from './search';
import type { CaseInfo, Tab, Workspace } from './workspace';

setKeyPrompt(askApiKey);

interface Collection {
  name: string;
  count: number;
}

const CASE_PREFIX = 'case_';

let cases: CaseInfo[] = [];
const newCases = new Set<string>();
const chosen = new Set<string>();
let current: string | null = null;
let currentTab: Tab = 'documents';
const documentPanels = new Map<string, DocumentsPanel>();
const piiPanels = new Map<string, PiiPanel>();

// Notices float over the page's corner (nothing moves when one comes or goes) until dismissed;
// one that only informs goes by itself after a while.
const notices = h('div', { class: 'notices', role: 'status', 'aria-live': 'polite' });
const caseList = h('ul', { class: 'case-list', 'aria-label': 'Cases' });
const caseListStatus = h('p', { class: 'case-list-status muted' });
const keyButton = h('button', { type: 'button', class: 'secondary small key-button', hidden: true, onclick: () => void changeKey() });
const main = h('main', { id: 'main', tabindex: '-1' });

const workspace: Workspace = {
  cases: () => cases,
  refreshCases,
  openCase,
  currentCase: () => current,
  questionScope: () => (chosen.size > 0 ? [...chosen] : current ? [current] : []),
  showSource,
  notify,
};
const askPanel = new AskPanel(workspace);
const searchPanel = new SearchPanel(workspace);

// The panels that name the cases in scope, told when the scope may have changed.
function renderScope(): void {
  askPanel.renderScope();
  searchPanel.renderScope();
}

const NOTICE_SECONDS = 12;
function notify(text: string, kind: 'error' | 'info' = 'info'): void {
  const box = h('div', { class: `notice ${kind}`, role: kind === 'error' ? 'alert' : null }, h('span', {}, text));
  box.append(dismissButton(() => box.remove()));
  fill(notices, box);
  if (kind === 'info') setTimeout(() => box.remove(), NOTICE_SECONDS * 1000);
}

// The key button: shown once the service asks for a key, to enter one after a cancelled prompt
// or to change it.
function renderKeyButton(): void {
  keyButton.hidden = !hasKey() && !needsKey();
  fill(keyButton, hasKey() ? 'Change API key' : 'Enter API key');
}

async function changeKey(): Promise<void> {
  if (await enterKey()) await refreshCases();
}
keyEvents.addEventListener('change', renderKeyButton);
keyEvents.addEventListener('needed', renderKeyButton);

async function refreshCases(): Promise<void> {
  try {
    const collections = await get<Collection[]>('/advisors/retrieval/describe_index/');
    const indexed = collections
      .filter((c) => c.name.startsWith(CASE_PREFIX))
      .map((c) => ({ id: c.name.slice(CASE_PREFIX.length), chunks: c.count }));
    for (const c of indexed) newCases.delete(c.id);
    cases = [...indexed, ...[...newCases].map((id) => ({ id, chunks: 0, isNew: true }))];
    cases.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    for (const id of [...chosen]) if (!cases.some((c) => c.id === id)) chosen.delete(id);
    caseListStatus.className = 'case-list-status muted';
    fill(caseListStatus, cases.length === 0 ? 'No cases yet. Create one below.' : '');
  } catch (e) {
    caseListStatus.className = 'case-list-status notice error';
    fill(caseListStatus, failed('The cases could not be listed', e));
  }
  renderCaseList();
  renderCaseHead();
  renderScope();
}

function renderCaseList(): void {
  fill(
    caseList,
    cases.map((c) => {
      const box = h('input', {
        type: 'checkbox',
        id: `choose-${c.id}`,
        'aria-label': `Include case ${c.id} in questions and searches`,
        title: 'Include in questions and searches',
        checked: chosen.has(c.id),
        onchange: (e: Event) => {
          if ((e.target as HTMLInputElement).checked) chosen.add(c.id);
          else chosen.delete(c.id);
          renderScope();
        },
      });
      const open = h(
        'button',
        {
          type: 'button',
          class: 'case-open',
          'data-case': c.id,
          'aria-current': c.id === current ? 'true' : null,
          title: c.id,
          onclick: () => openCase(c.id),
        },
        h('span', { class: 'case-name' }, c.id),
        h('span', { class: 'case-count' }, c.isNew ? 'new' : count(c.chunks, 'chunk')),
      );
      return h('li', { class: c.id === current ? 'current' : '' }, box, open);
    }),
  );
}

const tabs: { id: Tab; label: string }[] = [
  { id: 'documents', label: 'Documents' },
  { id: 'ask', label: 'Ask' },
  { id: 'search', label: 'Search' },
  { id: 'pii', label: 'PII analyses' },
];
const tabButtons = new Map<Tab, HTMLButtonElement>();
const tabPanels = new Map<Tab, HTMLElement>();
const caseHead = h('div', { class: 'case-head' });

function buildMain(): void {
  const tablist = h('div', { role: 'tablist', 'aria-label': 'Case views', onkeydown: tabKeys });
  for (const t of tabs) {
    const button = h('button', { type: 'button', role: 'tab', id: `tab-${t.id}`, 'aria-controls': `panel-${t.id}`, onclick: () => selectTab(t.id) }, t.label);
    tabButtons.set(t.id, button);
    tablist.append(button);
    tabPanels.set(t.id, h('section', { role: 'tabpanel', id: `panel-${t.id}`, 'aria-labelledby': `tab-${t.id}`, tabindex: '0' }));
  }
  fill(main, caseHead, tablist, ...tabPanels.values());
}

function tabKeys(e: KeyboardEvent): void {
  const order = tabs.map((t) => t.id);
  const focused = order.find((id) => tabButtons.get(id) === e.target);
  let i = order.indexOf(focused ?? currentTab);
  if (e.key === 'ArrowRight') i = (i + 1) % order.length;
  else if (e.key === 'ArrowLeft') i = (i + order.length - 1) % order.length;
  else if (e.key === 'Home') i = 0;
  else if (e.key === 'End') i = order.length - 1;
  else return;
  e.preventDefault();
  selectTab(order[i]);
  tabButtons.get(order[i])?.focus();
}

function selectTab(tab: Tab): void {
  currentTab = tab;
  for (const [id, button] of tabButtons) {
    const on = id === tab;
    button.setAttribute('aria-selected', String(on));
    button.tabIndex = on ? 0 : -1;
    tabPanels.get(id)!.hidden = !on;
  }
}

function renderCaseHead(): void {
  if (!current) return;
  const info = cases.find((c) => c.id === current);
  const id = current;
  fill(
    caseHead,
    h('h2', {}, h('span', { class: 'muted' }, 'Case '), id),
    h('span', { class: 'case-size' }, info && !info.isNew ? `${count(info.chunks, 'chunk')} indexed` : 'new case: upload documents to create it'),
    h('button', { type: 'button', class: 'danger', onclick: () => deleteCase(id), disabled: !info || info.isNew }, 'Delete case…'),
  );
}

function openCase(id: string, tab: Tab = currentTab): void {
  const changed = id !== current;
  current = id;
  if (!tabPanels.size) buildMain();
  if (changed) {
    let docs = documentPanels.get(id);
    if (!docs) documentPanels.set(id, (docs = new DocumentsPanel(workspace, id)));
    let pii = piiPanels.get(id);
    if (!pii) piiPanels.set(id, (pii = new PiiPanel(id)));
    fill(tabPanels.get('documents')!, docs.el);
    fill(tabPanels.get('pii')!, pii.el);
    fill(tabPanels.get('ask')!, askPanel.el);
    fill(tabPanels.get('search')!, searchPanel.el);
    void docs.refresh();
  }
  selectTab(tab);
  renderCaseList();
  renderCaseHead();
  renderScope();
  history.replaceState(null, '', `#case=${encodeURIComponent(id)}`);
}

async function deleteCase(id: string): Promise<void> {
  const info = cases.find((c) => c.id === id);
  const ok = await confirmAction(
    `Delete case “${id}”?`,
    `Every document of case “${id}” (${count(info?.chunks ?? 0, 'chunk')}) is removed from the index. This cannot be undone.`,
    `Delete case ${id}`,
  );
  if (!ok) return;
  try {
    await request('POST', '/advisors/retrieval/delete_case_index/', form({ case_id: id }));
    notify(`Case “${id}” was deleted.`);
    documentPanels.delete(id);
    piiPanels.delete(id);
    chosen.delete(id);
    newCases.delete(id);
    current = null;
    fill(main, h('p', { class: 'empty' }, 'Choose a case on the left, or create one.'));
    tabPanels.clear();
    tabButtons.clear();
    history.replaceState(null, '', '#');
    await refreshCases();
  } catch (e) {
    notify(failed(`Case “${id}” could not be deleted`, e), 'error');
  }
}

async function showSource(source: string, caseIds: string[]): Promise<void> {
  let target = caseIds[0];
  if (caseIds.length > 1) {
    for (const id of caseIds) {
      const panel = documentPanels.get(id) ?? new DocumentsPanel(workspace, id);
      documentPanels.set(id, panel);
      if (await panel.has(source)) {
        target = id;
        break;
      }
    }
  }
  if (!target) return;
  openCase(target, 'documents');
  await documentPanels.get(target)!.reveal(source);
}

function createCase(e: Event): void {
  e.preventDefault();
  const input = document.getElementById('new-case-id') as HTMLInputElement;
  const id = input.value.trim();
  if (!id) return;
  if (!cases.some((c) => c.id === id)) {
    newCases.add(id);
    cases = [...cases, { id, chunks: 0, isNew: true }].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }
  input.value = '';
  openCase(id, 'documents');
  documentPanels.get(id)?.focusPicker();
}

function layout(): void {
  const root = document.getElementById('app')!;
  fill(
    root,
    h('a', { class: 'skip', href: '#main' }, 'Skip to the case'),
    h(
      'header',
      { class: 'topbar' },
      h('h1', {}, 'Verquill'),
      h('span', { class: 'muted' }, 'Case workspace'),
      h('a', { href: '/docs', class: 'docs-link' }, 'API documentation'),
      keyButton,
    ),
    notices,
    h(
      'div',
      { class: 'layout' },
      h(
        'nav',
        { class: 'sidebar', 'aria-label': 'Cases' },
        h('div', { class: 'side-head' }, h('h2', {}, 'Cases'), h('button', { type: 'button', class: 'secondary small', onclick: () => refreshCases() }, 'Refresh')),
        h('p', { class: 'muted small' }, 'Tick cases to ask or search several of them at once.'),
        caseListStatus,
        caseList,
        h(
          'form',
          { class: 'new-case', onsubmit: createCase },
          h('label', { for: 'new-case-id' }, 'New case id'),
          h('div', { class: 'row' }, h('input', { id: 'new-case-id', required: true, placeholder: 'e.g. smith-v-jones', autocomplete: 'off' }), h('button', { type: 'submit' }, 'Create')),
          h('p', { class: 'muted small' }, 'A new case is stored with its first uploaded documents.'),
        ),
      ),
      main,
    ),
  );
  fill(main, h('p', { class: 'empty' }, 'Choose a case on the left, or create one.'));
}

layout();
renderKeyButton();
void refreshCases().then(() => {
  const wanted = /^#case=(.+)$/.exec(location.hash);
  if (wanted) {
    const id = decodeURIComponent(wanted[1]);
    if (cases.some((c) => c.id === id)) openCase(id);
  }
});
