// The document viewer: a dialog that shows a cited passage in its document. A PDF shows its
// page as an image with the passage's words highlighted, and can be paged through; any other
// document shows its text around the passage, the passage marked. The original file can be
// downloaded from it. Images and files are fetched with the page's key and shown from blob
// URLs, which are given back when they are replaced and when the dialog closes. The passage
// and the document's text are put in as text.
import { ApiError, failed, get, getBlob } from './api';
import { append, type Child, fill, h, saveFile, uid } from './dom';

export interface PassageTarget {
  case_id: string;
  source: string;
  page: number | null;
  char_start: number | null;
  char_end: number | null;
  quote?: string;
  // What the span is, as the viewer names it: "the cited passage" unless told otherwise.
  what?: string;
}

interface Passage {
  text: string;
  before: string;
  after: string;
  char_start: number;
  page: number | null;
}

interface DocumentEntry {
  source: string;
  format: string;
}

const RETRIEVAL = '/advisors/retrieval';
// The context the passage route gives on either side, at most.
const CONTEXT = 300;

// The document's format as the case's list gives it; null when the list cannot tell.
async function formatOf(caseId: string, source: string): Promise<string | null> {
  try {
    const reply = await get<{ documents: DocumentEntry[] }>(`${RETRIEVAL}/documents/`, { case_id: caseId });
    return reply.documents.find((d) => d.source === source)?.format ?? null;
  } catch {
    return null;
  }
}

// The file name that a Content-Disposition gives ("filename*=UTF-8''…" first), else the last
// part of the source's name.
export function downloadName(disposition: string | null, source: string): string {
  const extended = /filename\*\s*=\s*(?:UTF-8|utf-8)''([^;]+)/.exec(disposition ?? '');
  if (extended) {
    try {
      return decodeURIComponent(extended[1].trim());
    } catch {
      // falls through to the plain name
    }
  }
  const plain = /filename\s*=\s*"((?:[^"\\]|\\.)*)"|filename\s*=\s*([^;]+)/.exec(disposition ?? '');
  const name = plain ? (plain[1] ?? plain[2]).replace(/\\(.)/g, '$1').trim() : '';
  return name || source.split('/').pop() || 'document';
}

// A text of a paged document with its form feeds shown as the page breaks they are.
function pageBreaks(text: string): Child[] {
  return text.split('\f').flatMap((part, i) => [i ? h('span', { class: 'page-break', role: 'separator', 'aria-label': 'Page break' }) : null, part]);
}

const span = (t: PassageTarget): Record<string, string> =>
  t.char_start !== null && t.char_end !== null ? { char_start: String(t.char_start), char_end: String(t.char_end) } : {};

// Opens the viewer at `target`; `showInList`, when given, is offered as a way to the document's
// row in its case's list (the dialog closes first).
export function openViewer(target: PassageTarget, showInList?: () => void): void {
  new Viewer(target, showInList).show();
}

class Viewer {
  private readonly dialog: HTMLDialogElement;
  private readonly titleId = uid('viewer-title');
  private readonly body = h('div', { class: 'viewer-body' });
  private readonly status = h('p', { class: 'viewer-status', role: 'status', 'aria-live': 'polite' });
  private readonly pager = h('div', { class: 'pager', hidden: true });
  private readonly previous: HTMLButtonElement;
  private readonly next: HTMLButtonElement;
  private readonly pageLabel = h('span', { class: 'page-label', 'aria-live': 'polite' });
  private readonly download: HTMLButtonElement;
  private readonly image = h('img', { class: 'page-image' });
  private page = 1;
  private pages: number | null = null; // known from X-Page-Count, or from the page after the last one
  private imageUrl: string | null = null;
  private loading = 0;
  private closed = false;
  private readonly what: string;

  constructor(
    private readonly target: PassageTarget,
    showInList?: () => void,
  ) {
    this.what = target.what ?? 'the cited passage';
    this.previous = h('button', { type: 'button', class: 'secondary small', onclick: () => void this.showPage(this.page - 1) }, '‹ Previous page');
    this.next = h('button', { type: 'button', class: 'secondary small', onclick: () => void this.showPage(this.page + 1) }, 'Next page ›');
    fill(this.pager, this.previous, this.pageLabel, this.next);
    this.download = h('button', { type: 'button', class: 'secondary small download', onclick: () => void this.downloadOriginal() }, 'Download original');
    const close = h('button', { type: 'button', class: 'dismiss', 'aria-label': 'Close the document', title: 'Close (Esc)' }, '×');
    this.dialog = h(
      'dialog',
      { class: 'viewer', 'aria-labelledby': this.titleId },
      h(
        'div',
        { class: 'viewer-head' },
        h('h2', { id: this.titleId }, target.source),
        h('span', { class: 'muted small' }, `case ${target.case_id}`),
        close,
      ),
      target.quote ? h('blockquote', { class: 'cite-quote' }, target.quote) : null,
      h(
        'div',
        { class: 'viewer-tools' },
        this.pager,
        this.download,
        showInList
          ? h('button', { type: 'button', class: 'secondary small', onclick: () => (this.dialog.close(), showInList()) }, 'Show in the document list')
          : null,
      ),
      this.status,
      this.body,
    );
    close.addEventListener('click', () => this.dialog.close());
    this.dialog.addEventListener('close', () => this.dispose());
    // Left and right arrows turn the pages, unless a control has them.
    this.dialog.addEventListener('keydown', (e: KeyboardEvent) => {
      if (this.pager.hidden || e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement) return;
      if (e.key === 'ArrowLeft' && !this.previous.disabled) void this.showPage(this.page - 1);
      else if (e.key === 'ArrowRight' && !this.next.disabled) void this.showPage(this.page + 1);
    });
  }

  show(): void {
    document.body.append(this.dialog);
    this.dialog.showModal();
    this.download.focus();
    void this.start();
  }

  private dispose(): void {
    this.closed = true;
    if (this.imageUrl) URL.revokeObjectURL(this.imageUrl);
    this.imageUrl = null;
    this.dialog.remove();
  }

  private say(text: string, error = false): void {
    this.status.className = `viewer-status${error ? ' notice error' : ''}`;
    this.status.setAttribute('role', error ? 'alert' : 'status');
    fill(this.status, text);
  }

  private async start(): Promise<void> {
    this.say('Opening the document…');
    const format = await formatOf(this.target.case_id, this.target.source);
    if (this.closed) return;
    if (format === 'pdf' || (format === null && this.target.page !== null)) {
      const shown = await this.showPage(this.target.page ?? 1);
      // A PDF without its pages (no original kept): its text is still there.
      if (!shown && !this.closed) await this.showText(true);
    } else {
      await this.showText(false);
    }
  }

  // Shows page `page`; false when it could not be shown.
  private async showPage(page: number): Promise<boolean> {
    if (page < 1 || (this.pages !== null && page > this.pages)) return false;
    const ticket = ++this.loading;
    this.say(`Loading page ${page}…`);
    try {
      const { blob, headers } = await getBlob(`${RETRIEVAL}/page/`, { case_id: this.target.case_id, source: this.target.source, page: String(page), ...span(this.target) });
      if (this.closed || ticket !== this.loading) return true;
      const count = Number(headers.get('X-Page-Count'));
      if (Number.isInteger(count) && count > 0) this.pages = count;
      if (this.imageUrl) URL.revokeObjectURL(this.imageUrl);
      this.imageUrl = URL.createObjectURL(blob);
      this.page = page;
      this.image.src = this.imageUrl;
      const cited = this.target.page === page && this.target.char_start !== null;
      this.image.alt = `Page ${page} of ${this.target.source}${cited ? `, ${this.what} highlighted` : ''}`;
      if (this.body.firstChild !== this.image) fill(this.body, this.image);
      this.pager.hidden = false;
      this.say(cited ? `Page ${page}: ${this.what} is highlighted.` : `Page ${page}.`);
      return true;
    } catch (e) {
      if (this.closed || ticket !== this.loading) return false;
      if (e instanceof ApiError && e.status === 404 && this.imageUrl && page > this.page) {
        // The page after the last one: now the number of pages is known.
        this.pages = this.page;
        this.say(`Page ${this.page} is the last page.`);
        return false;
      }
      this.say(failed(`Page ${page} could not be shown`, e), true);
      return false;
    } finally {
      if (!this.closed && ticket === this.loading) this.renderPager();
    }
  }

  private renderPager(): void {
    fill(this.pageLabel, this.pages !== null ? `Page ${this.page} of ${this.pages}` : `Page ${this.page}`);
    const focused = document.activeElement;
    this.previous.disabled = this.page <= 1;
    this.next.disabled = this.pages !== null && this.page >= this.pages;
    // At the first or the last page the focus goes to the other way, not out of the dialog.
    if (focused === this.previous && this.previous.disabled) this.next.focus();
    if (focused === this.next && this.next.disabled) this.previous.focus();
  }

  // Shows the document's text around the passage; `after` a page that could not be shown,
  // whose reason stays in sight.
  private async showText(afterFailure: boolean): Promise<void> {
    const t = this.target;
    if (t.char_start === null || t.char_end === null) {
      if (!afterFailure) this.say('The passage was not found in the document: there is nothing to mark. Download the original to read it.');
      return;
    }
    try {
      const passage = await get<Passage>(`${RETRIEVAL}/passage/`, { case_id: t.case_id, source: t.source, ...span(t) });
      if (this.closed) return;
      const before = passage.before ?? '';
      const after = passage.after ?? '';
      const cut = { before: [...before].length < (passage.char_start ?? t.char_start), after: [...after].length >= CONTEXT };
      const mark = h('mark', { class: 'passage' }, pageBreaks(passage.text));
      fill(
        this.body,
        h('div', { class: 'passage-text', tabindex: '0', 'aria-label': `Text of ${t.source} around ${this.what}` }, cut.before ? '…' : '', pageBreaks(before), mark, pageBreaks(after), cut.after ? '…' : ''),
      );
      if (!afterFailure) this.say(passage.page !== null && passage.page !== undefined ? `Page ${passage.page}: ${this.what} is marked.` : `${this.what[0].toUpperCase()}${this.what.slice(1)} is marked.`);
      mark.scrollIntoView({ block: 'center' });
    } catch (e) {
      if (this.closed) return;
      const why = failed('The passage could not be shown', e);
      if (afterFailure) append(this.status, [` ${why}`]);
      else this.say(why, true);
    }
  }

  private async downloadOriginal(): Promise<void> {
    this.download.disabled = true;
    try {
      const { blob, headers } = await getBlob(`${RETRIEVAL}/original/`, { case_id: this.target.case_id, source: this.target.source });
      const name = downloadName(headers.get('Content-Disposition'), this.target.source);
      saveFile(blob, name);
      this.say(`Downloaded “${name}”.`);
    } catch (e) {
      this.say(failed('The original could not be downloaded', e), true);
    } finally {
      this.download.disabled = false;
    }
  }
}

