// The documents of one case: the list (format, chunks, size, date) with a delete button per
// document, and uploads of many files at once by drag and drop or the file picker. Each file
// shows its upload progress, then "indexed", "unchanged" or the error detail; a ZIP archive goes
// through the archive job, whose progress is shown until it is done. An Office file (DOCX, XLSX,
// PPTX) is a ZIP too but one document: it is sent as such, and the service says whether it
// reads it.
import { ApiError, errorText, failed, form, get, pollJob, progressFraction, request, upload } from './api';
import { confirmAction } from './dialogs';
import { count, dismissButton, fill, formatBytes, formatTime, h, progressBar, show, uid } from './dom';
import type { Workspace } from './workspace';
import { isArchive } from './zip';

interface DocumentEntry {
  source: string;
  format: string;
  chunks: number;
  characters: number;
  sha256: string;
  ingested_at: string;
}

interface StoredDocument {
  message: string;
  case_id: string;
  source: string;
  chunks: number;
  status?: string;
}

interface ArchiveDocument {
  source: string;
  format: string;
  status: string;
  chunks: number;
  detail: string | null;
}

interface ArchiveReply {
  message: string;
  files_indexed: number;
  total_chunks: number;
  documents?: ArchiveDocument[];
}

const UPLOADS_AT_ONCE = 2;

const ARCHIVE_STATUS_CLASS: Record<string, string> = { indexed: 'ok', unchanged: 'unchanged', skipped: 'skipped', failed: 'error' };

// The headline of an archive's row: what became of its documents, and how it is shown.
function archiveHeadline(reply: ArchiveReply): [string, string] {
  const chunks = count(reply.total_chunks, 'chunk');
  if (!reply.documents) return [`indexed — ${count(reply.files_indexed, 'document')}, ${chunks}`, 'ok'];
  const n = (status: string) => reply.documents!.filter((d) => d.status === status).length;
  const [indexed, unchanged, skipped, failures] = [n('indexed'), n('unchanged'), n('skipped'), n('failed')];
  const rest = [skipped ? `${skipped} skipped` : '', failures ? `${failures} failed` : ''].filter(Boolean).join(', ');
  const tail = rest ? `; ${rest}` : '';
  if (indexed === 0 && unchanged > 0) return [`unchanged — ${count(unchanged, 'document')}, ${chunks}${tail}`, 'unchanged'];
  if (indexed === 0) return [`nothing indexed${tail ? ` — ${rest}` : ''}`, failures ? 'error' : 'skipped'];
  const kept = unchanged ? ` (${unchanged} unchanged)` : '';
  return [`indexed — ${count(indexed + unchanged, 'document')}${kept}, ${chunks}${tail}`, 'ok'];
}

export class DocumentsPanel {
  readonly el: HTMLElement;
  private readonly listBox = h('div', { class: 'doc-list' });
  private readonly uploads = h('ul', { class: 'uploads', 'aria-label': 'Uploads' });
  private readonly picker: HTMLInputElement;
  private readonly pickButton: HTMLButtonElement;
  private documents: DocumentEntry[] | null = null;
  private listing: Promise<void> | null = null;
  private queue: (() => Promise<void>)[] = [];
  private running = 0;
  private batchOpen = 0;

  constructor(
    private readonly ws: Workspace,
    private readonly caseId: string,
  ) {
    const pickerId = uid('file-picker');
    this.picker = h('input', {
      type: 'file',
      id: pickerId,
      multiple: true,
      class: 'visually-hidden',
      tabindex: '-1',
      'aria-label': `Files to upload into case ${caseId}`,
      onchange: () => {
        this.enqueue([...(this.picker.files ?? [])]);
        this.picker.value = '';
      },
    });
    this.pickButton = h('button', { type: 'button', onclick: () => this.picker.click() }, 'Choose files…');
    const drop = h(
      'div',
      {
        class: 'dropzone',
        ondragover: (e: DragEvent) => {
          e.preventDefault();
          drop.classList.add('over');
        },
        ondragleave: () => drop.classList.remove('over'),
        ondrop: (e: DragEvent) => {
          e.preventDefault();
          drop.classList.remove('over');
          this.enqueue([...(e.dataTransfer?.files ?? [])]);
        },
      },
      h('p', {}, h('strong', {}, 'Drop files here'), ' or ', this.pickButton, this.picker),
      h('p', { class: 'muted small' }, 'PDF, Word, e-mail, HTML and text files, many at once. A ZIP archive is indexed document by document; a Word file is one document.'),
    );
    this.el = h(
      'div',
      { class: 'documents' },
      h('h3', {}, 'Upload'),
      drop,
      this.uploads,
      h('div', { class: 'list-head' }, h('h3', {}, 'Documents'), h('button', { type: 'button', class: 'secondary small', onclick: () => this.refresh() }, 'Refresh')),
      this.listBox,
    );
  }

  focusPicker(): void {
    this.pickButton.focus();
  }

  // Loads the document list again.
  refresh(): Promise<void> {
    this.listing = this.load();
    return this.listing;
  }

  async has(source: string): Promise<boolean> {
    if (!this.listing) await this.refresh();
    else await this.listing;
    return this.documents?.some((d) => d.source === source) ?? false;
  }

  // Shows `source` in the list: scrolls to it and marks it.
  async reveal(source: string): Promise<void> {
    await (this.listing ?? this.refresh());
    for (const row of this.el.querySelectorAll('.highlight')) row.classList.remove('highlight');
    this.listBox.querySelector('.reveal-note')?.remove();
    const matching = (box: HTMLElement) => [...box.querySelectorAll<HTMLElement>('[data-source]')].filter((r) => r.dataset.source === source);
    // The row of the documents table comes first; the upload rows of the same file are marked too.
    const rows = [...matching(this.listBox), ...matching(this.uploads)];
    if (rows.length === 0 || matching(this.listBox).length === 0) {
      const note = h('p', { class: 'reveal-note notice info' }, h('span', {}, `The source “${source}” is not in this case's document list.`));
      note.append(dismissButton(() => note.remove()));
      this.listBox.prepend(note);
    }
    if (rows.length === 0) return;
    for (const row of rows) row.classList.add('highlight');
    rows[0].scrollIntoView({ block: 'center' });
    rows[0].focus();
  }

  private async load(): Promise<void> {
    const known = this.ws.cases().find((c) => c.id === this.caseId);
    if (!known || known.isNew) {
      this.documents = [];
      fill(this.listBox, h('p', { class: 'muted' }, 'No documents yet. Upload the first ones above.'));
      return;
    }
    fill(this.listBox, h('p', { class: 'muted' }, 'Loading the documents…'));
    try {
      const reply = await get<{ case_id: string; documents: DocumentEntry[] }>('/advisors/retrieval/documents/', { case_id: this.caseId });
      this.documents = reply.documents;
      this.renderList();
    } catch (e) {
      this.documents = null;
      if (e instanceof ApiError && e.routeMissing) {
        fill(
          this.listBox,
          h('p', { class: 'notice info' }, `This service does not list the documents of a case. Case “${this.caseId}” holds ${count(known.chunks, 'chunk')}; the files uploaded here are shown above.`),
        );
      } else {
        fill(this.listBox, h('p', { class: 'notice error' }, failed('The documents could not be listed', e)));
      }
    }
  }

  private renderList(): void {
    const docs = this.documents ?? [];
    if (docs.length === 0) {
      fill(this.listBox, h('p', { class: 'muted' }, 'This case holds no documents.'));
      return;
    }
    const rows = docs.map((d) =>
      h(
        'tr',
        { 'data-source': d.source, tabindex: '-1' },
        h('th', { scope: 'row', class: 'source' }, d.source),
        h('td', {}, show(d.format)),
        h('td', { class: 'num' }, show(d.chunks)),
        h('td', { class: 'num' }, typeof d.characters === 'number' ? `${d.characters.toLocaleString('en')} characters` : show(d.characters)),
        h('td', {}, typeof d.ingested_at === 'string' ? h('time', { datetime: d.ingested_at }, formatTime(d.ingested_at)) : show(d.ingested_at)),
        h('td', {}, h('button', { type: 'button', class: 'danger small', 'aria-label': `Delete document ${d.source}`, onclick: () => this.deleteDocument(d) }, 'Delete…')),
      ),
    );
    fill(
      this.listBox,
      h(
        'table',
        { class: 'data' },
        h('caption', { class: 'visually-hidden' }, `Documents of case ${this.caseId}`),
        h('thead', {}, h('tr', {}, ...['Source', 'Format', 'Chunks', 'Size', 'Date added', ''].map((c) => h('th', { scope: 'col' }, c)))),
        h('tbody', {}, rows),
      ),
    );
  }

  private async deleteDocument(d: DocumentEntry): Promise<void> {
    const ok = await confirmAction(
      `Delete document “${d.source}”?`,
      `Its ${count(d.chunks, 'chunk')} are removed from case “${this.caseId}”. The other documents stay.`,
      'Delete document',
    );
    if (!ok) return;
    try {
      await request('POST', '/advisors/retrieval/delete_document/', form({ case_id: this.caseId, source: d.source }));
      this.ws.notify(`Document “${d.source}” was deleted from case “${this.caseId}”.`);
    } catch (e) {
      this.ws.notify(failed(`Document “${d.source}” could not be deleted`, e), 'error');
    }
    await this.ws.refreshCases();
    await this.refresh();
  }

  private enqueue(files: File[]): void {
    if (files.length === 0) return;
    // The list as it was before this batch, once loaded: a re-sent document gets the same reply as
    // a new one, so "unchanged" is told by its entry's ingested_at staying the same.
    const before = (this.listing ?? Promise.resolve()).then(() => new Map((this.documents ?? []).map((d) => [d.source, d.ingested_at])));
    this.batchOpen += files.length;
    for (const file of files) {
      const row = this.uploadRow(file);
      this.queue.push(async () => {
        try {
          if (await isArchive(file)) await this.uploadArchive(file, row);
          else await this.uploadDocument(file, row, await before);
        } finally {
          this.batchOpen -= 1;
          if (this.batchOpen === 0) {
            await this.ws.refreshCases();
            await this.refresh();
            this.markUnchanged();
          }
        }
      });
    }
    this.pump();
  }

  private pump(): void {
    while (this.running < UPLOADS_AT_ONCE && this.queue.length > 0) {
      const task = this.queue.shift()!;
      this.running += 1;
      void task().finally(() => {
        this.running -= 1;
        this.pump();
      });
    }
  }

  private uploadRow(file: File) {
    const bar = progressBar(`Upload of ${file.name}`);
    bar.set(0);
    const status = h('span', { class: 'status' }, 'waiting');
    const details = h('div', { class: 'upload-details' });
    const li = h('li', { 'data-source': file.name, tabindex: '-1' }, h('span', { class: 'file-name' }, file.name), h('span', { class: 'muted small' }, formatBytes(file.size)), bar.el, status, details);
    this.uploads.prepend(li);
    const set = (text: string, kind = '') => {
      status.className = `status ${kind}`;
      li.classList.toggle('failed', kind === 'error');
      fill(status, text);
    };
    return { li, bar, set, details };
  }

  private async uploadDocument(file: File, row: ReturnType<DocumentsPanel['uploadRow']>, before: Map<string, string>): Promise<void> {
    row.set('uploading');
    try {
      const reply = await upload<StoredDocument>('/advisors/retrieval/store_document/', form({ case_id: this.caseId, document: file }), (f) => {
        row.bar.set(f);
        row.set(f < 1 ? `uploading ${Math.round(f * 100)}%` : 'indexing…');
      });
      row.bar.set(1);
      row.li.dataset.source = reply.source;
      row.li.dataset.previous = before.get(reply.source) ?? '';
      const unchanged = reply.status === 'unchanged';
      row.set(`${unchanged ? 'unchanged' : 'indexed'} — ${count(reply.chunks, 'chunk')}`, unchanged ? 'unchanged' : 'ok');
    } catch (e) {
      row.bar.set(0);
      row.set(errorText(e), 'error');
    }
  }

  // A re-sent document whose entry in the list did not change was not embedded again.
  private markUnchanged(): void {
    if (!this.documents) return;
    for (const li of this.uploads.querySelectorAll<HTMLElement>('li[data-previous]')) {
      const previous = li.dataset.previous;
      const now = this.documents.find((d) => d.source === li.dataset.source);
      if (previous && now && now.ingested_at === previous) {
        const status = li.querySelector('.status')!;
        status.className = 'status unchanged';
        fill(status, `unchanged — ${count(now.chunks, 'chunk')}`);
      }
      delete li.dataset.previous;
    }
  }

  private async uploadArchive(file: File, row: ReturnType<DocumentsPanel['uploadRow']>): Promise<void> {
    const onUpload = (f: number) => {
      row.bar.set(f);
      row.set(f < 1 ? `uploading ${Math.round(f * 100)}%` : 'starting the archive job…');
    };
    let reply: ArchiveReply;
    try {
      try {
        const job = await upload<{ job_id: string }>('/advisors/retrieval/start_archive/', form({ case_id: this.caseId, archive: file }), onUpload);
        row.bar.set(null);
        row.set('archive job started');
        reply = await pollJob<ArchiveReply>('/advisors/retrieval/status', job.job_id, (text) => {
          row.bar.set(progressFraction(text));
          row.set(text ?? 'waiting for the archive job…');
        });
      } catch (e) {
        if (!(e instanceof ApiError && e.routeMissing)) throw e;
        // A service without archive jobs indexes the text files of the archive's text/ folder.
        row.bar.set(0);
        reply = await upload<ArchiveReply>('/advisors/retrieval/store_zip_texts/', form({ case_id: this.caseId, zip_file: file }), (f) => {
          row.bar.set(f);
          row.set(f < 1 ? `uploading ${Math.round(f * 100)}%` : 'indexing the archive…');
        });
      }
      row.bar.set(1);
      row.set(...archiveHeadline(reply));
      if (reply.documents?.length) {
        fill(
          row.details,
          h(
            'details',
            { open: reply.documents.length <= 50 },
            h('summary', {}, `${reply.documents.length} documents in the archive`),
            h(
              'ul',
              { class: 'archive-docs' },
              reply.documents.map((d) =>
                h('li', { 'data-source': d.source }, h('span', { class: 'file-name' }, d.source), ' ', h('span', { class: `status ${ARCHIVE_STATUS_CLASS[d.status] ?? ''}` }, `${d.status}${d.status === 'indexed' || d.status === 'unchanged' ? ` — ${count(d.chunks, 'chunk')}` : ''}`), d.detail ? h('span', { class: 'detail muted small' }, ` ${d.detail}`) : null),
              ),
            ),
          ),
        );
      }
    } catch (e) {
      row.bar.set(0);
      row.set(errorText(e), 'error');
    }
  }
}
