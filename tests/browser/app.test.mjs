// The web application in chromium (playwright-core), one scenario per run, chosen by SCENARIO:
//   workflow  cases, uploads, the documents table, a re-sent file, ZIP archives through the
//             archive job, questions, PII analyses, hostile text, deletion, keyboard, layout;
//   keys      the API key prompt when the service requires keys.
// Run by browser_app_test, which starts the service and the fake model and passes VERQUILL_URL,
// RELEASE_DIR, SCREENSHOT_DIR, PLAYWRIGHT_DIR, CHROMIUM and API_KEY.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const env = process.env;
const { chromium } = await import(pathToFileURL(join(env.PLAYWRIGHT_DIR, 'node_modules/playwright-core/index.mjs')).href);
const BASE = env.VERQUILL_URL;
const HOSTILE = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">';
const HOSTILE_NAME = '<img src=x onerror=alert(1)>.txt';

// Lets the fake model finish a step that it holds (see browser_app_test.cpp).
const release = (name) => writeFileSync(join(env.RELEASE_DIR, `release-${name}`), '');
// Closes or opens the fake's gate, which holds its requests (the driver removes the file once done).
async function gate(action) {
  const path = join(env.RELEASE_DIR, `gate-${action}`);
  writeFileSync(path, '');
  while (existsSync(path)) await new Promise((r) => setTimeout(r, 20));
}
const shot = (name) => page.screenshot({ path: join(env.SCREENSHOT_DIR, `${name}.png`), fullPage: true });

let browser;
let page;
const problems = [];

before(async () => {
  browser = await chromium.launch({ executablePath: env.CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.setDefaultTimeout(30_000);
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // Refused requests (a route this service lacks) are logged as failed loads; anything else
  // on the console (a script error, a resource the page's policy blocked) is a fault.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
  });
  page.on('dialog', (d) => {
    problems.push(`browser dialog: ${d.message()}`);
    void d.dismiss();
  });
});

after(async () => {
  await browser?.close();
});

async function createCase(id) {
  await page.getByLabel('New case id').fill(id);
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  await page.locator('.case-head h2', { hasText: id }).waitFor();
}

async function openCase(id) {
  await page.locator(`.case-open[data-case="${id}"]`).click();
  await page.locator('.case-head h2', { hasText: id }).waitFor();
}

async function getJson(path) {
  const res = await page.request.get(`${BASE}${path}`, { headers: env.API_KEY ? { Authorization: `Bearer ${env.API_KEY}` } : {} });
  assert.ok(res.ok(), `${path}: HTTP ${res.status()}`);
  return res.json();
}

const chunksOf = async (caseId) => (await getJson(`/advisors/retrieval/describe_index/?case_id=${encodeURIComponent(caseId)}`)).count;
const documentsOf = async (caseId) => (await getJson(`/advisors/retrieval/documents/?case_id=${encodeURIComponent(caseId)}`)).documents;

// The rows of the documents table as the user reads them.
const documentRows = () =>
  page.evaluate(() =>
    [...document.querySelectorAll('.doc-list tbody tr')].map((tr) => ({
      source: tr.dataset.source,
      cells: [...tr.children].slice(0, 5).map((c) => c.textContent),
      datetime: tr.querySelector('time')?.getAttribute('datetime'),
    })),
  );

// The newest upload row of a file.
const uploadRow = (name) => page.locator('.uploads > li').filter({ has: page.locator('.file-name', { hasText: name }) }).first();

// A ZIP archive of stored (uncompressed) entries.
function zip(entries) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(entries)) {
    const nameBytes = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(entries).length, 8);
  end.writeUInt16LE(Object.keys(entries).length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

const file = (name, text) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(text) });
const MEMO = 'The supply agreement was terminated by Birch Ltd in March. Call Tom on 555-0100.';

if (env.SCENARIO === 'workflow') {
  test('a new case takes files from the picker and by drag and drop, each with its progress and result', async () => {
    await page.goto(`${BASE}/app/`);
    await page.getByText('No cases yet').waitFor();
    await createCase('acme-v-birch');
    await page.locator('input[type=file]').setInputFiles([
      file('memo.txt', MEMO),
      file('ledger.txt', 'Payroll ledger. Jane Roe SSN 123-45-6789, jane.roe@example.com. John Poe SSN 987-65-4321.'),
      file(HOSTILE_NAME, `Minutes of the board. ${HOSTILE}`),
    ]);
    const dropped = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(['Witness statement of the warehouse manager about deliveries.'], 'witness.txt', { type: 'text/plain' }));
      return data;
    });
    await page.dispatchEvent('.dropzone', 'drop', { dataTransfer: dropped });

    const rows = page.locator('.uploads > li');
    await page.waitForFunction(() => {
      const all = [...document.querySelectorAll('.uploads > li .status')];
      return all.length === 4 && all.every((s) => /indexed — \d+ chunks?/.test(s.textContent));
    });
    assert.equal(await rows.count(), 4);
    for (const name of ['memo.txt', 'ledger.txt', 'witness.txt', HOSTILE_NAME]) {
      const row = rows.filter({ has: page.locator('.file-name', { hasText: name }) });
      assert.match(await row.locator('.status').textContent(), /^indexed — 1 chunk$/);
      assert.equal(await row.locator('progress').evaluate((p) => p.value), 100);
      assert.equal(await row.locator('progress').getAttribute('aria-label'), `Upload of ${name}`);
    }

    // The case list shows the case with the count that describe_index gives.
    const count = await chunksOf('acme-v-birch');
    assert.equal(count, 4);
    await page.locator('.case-open[data-case="acme-v-birch"] .case-count', { hasText: '4 chunks' }).waitFor();
    await page.locator('.case-head', { hasText: '4 chunks indexed' }).waitFor();

    // The document list where the service has it, else a notice.
    const listed = await page.request.get(`${BASE}/advisors/retrieval/documents/?case_id=acme-v-birch`);
    if (listed.ok()) {
      for (const name of ['memo.txt', 'ledger.txt', 'witness.txt', HOSTILE_NAME]) {
        await page.locator('.doc-list tr', { hasText: name }).waitFor();
      }
    } else {
      await page.locator('.doc-list', { hasText: 'does not list the documents' }).waitFor();
    }
    await shot('uploads');
  });

  test('the documents table lists each uploaded file with its format, chunks, size and date', async () => {
    const table = page.locator('.doc-list table');
    await table.waitFor();
    assert.deepEqual(await table.locator('thead th').allTextContents(), ['Source', 'Format', 'Chunks', 'Size', 'Date added', '']);
    const listed = await documentsOf('acme-v-birch');
    const rows = await documentRows();
    assert.deepEqual(rows.map((r) => r.source).sort(), ['memo.txt', 'ledger.txt', 'witness.txt', HOSTILE_NAME].sort());
    for (const d of listed) {
      const row = rows.find((r) => r.source === d.source);
      assert.ok(row, `${d.source} is in the table`);
      assert.equal(row.cells[0], d.source);
      assert.equal(row.cells[1], d.format);
      assert.equal(row.cells[2], String(d.chunks));
      assert.equal(row.cells[3], `${d.characters.toLocaleString('en')} characters`);
      assert.equal(row.datetime, d.ingested_at);
      assert.equal(row.cells[4], await page.evaluate((iso) => new Date(iso).toLocaleString(), d.ingested_at));
    }
    const memo = listed.find((d) => d.source === 'memo.txt');
    assert.deepEqual([memo.format, memo.chunks, memo.characters], ['text', 1, MEMO.length]);
  });

  test('a re-sent file shows "unchanged" and keeps its entry; a changed one is indexed again', async () => {
    const before = await documentsOf('acme-v-birch');
    await page.locator('input[type=file]').setInputFiles([
      file('memo.txt', MEMO),
      file('witness.txt', 'Witness statement of the warehouse manager about the late deliveries.'),
    ]);
    await uploadRow('memo.txt').locator('.status', { hasText: 'unchanged — 1 chunk' }).waitFor();
    assert.equal(await uploadRow('witness.txt').locator('.status').textContent(), 'indexed — 1 chunk');
    assert.equal(await page.locator('.uploads > li').count(), 6);
    const after = await documentsOf('acme-v-birch');
    const at = (list, source) => list.find((d) => d.source === source).ingested_at;
    assert.equal(at(after, 'memo.txt'), at(before, 'memo.txt'));
    assert.notEqual(at(after, 'witness.txt'), at(before, 'witness.txt'));
    assert.equal(await chunksOf('acme-v-birch'), 4);
    await shot('unchanged');
  });

  test('a ZIP archive is indexed into another case', async () => {
    await createCase('birch-archive');
    await page.locator('input[type=file]').setInputFiles([
      {
        name: 'bundle.zip',
        mimeType: 'application/zip',
        buffer: zip({
          'text/notice.txt': 'Notice: the supply agreement was terminated by Birch Ltd.',
          'text/letter.txt': 'Letter from Birch Ltd about the terminated supply agreement and the invoices.',
        }),
      },
    ]);
    const row = page.locator('.uploads > li', { hasText: 'bundle.zip' });
    await row.locator('.status', { hasText: /indexed — 2 documents, \d+ chunks/ }).waitFor();
    assert.equal(await chunksOf('birch-archive'), 2);
    await page.locator('.case-open[data-case="birch-archive"] .case-count', { hasText: '2 chunks' }).waitFor();
    await shot('archive');
  });

  test('a ZIP with folders goes through the archive job: its progress, then each document with its status', async () => {
    await createCase('nested-archive');
    // The embedding of the archive's documents is held, so the job stays under way.
    await gate('close');
    await page.locator('input[type=file]').setInputFiles([
      {
        name: 'matter.zip',
        mimeType: 'application/zip',
        buffer: zip({
          'correspondence/2024/letter.txt': 'Letter to Birch Ltd about the unpaid invoices of the supply agreement.',
          'correspondence/2024/replies/reply.txt': 'Reply from Birch Ltd disputing the invoices.',
          'exhibits/scan.bin': Buffer.from([0x00, 0xff, 0x13, 0x37, 0x00, 0x00, 0xfe, 0x01, 0x80, 0x00]),
        }),
      },
    ]);
    const row = uploadRow('matter.zip');
    try {
      await row.locator('.status', { hasText: 'Indexed 1/3 documents, 0 chunks…' }).waitFor();
      assert.equal(await row.locator('progress').evaluate((p) => p.value), 33);
      await shot('archive-progress');
    } finally {
      await gate('open');
    }

    await row.locator('.status', { hasText: 'indexed — 2 documents, 2 chunks' }).waitFor();
    assert.equal(await row.locator('progress').evaluate((p) => p.value), 100);
    const statuses = await row.locator('.archive-docs > li').evaluateAll((items) =>
      items.map((li) => ({
        source: li.dataset.source,
        status: li.querySelector('.status').textContent,
        detail: li.querySelector('.detail')?.textContent.trim() ?? null,
      })),
    );
    assert.equal(statuses.length, 3, JSON.stringify(statuses));
    const of = (source) => statuses.find((d) => d.source === source);
    assert.deepEqual(of('correspondence/2024/letter.txt'), { source: 'correspondence/2024/letter.txt', status: 'indexed — 1 chunk', detail: null });
    assert.deepEqual(of('correspondence/2024/replies/reply.txt'), { source: 'correspondence/2024/replies/reply.txt', status: 'indexed — 1 chunk', detail: null });
    assert.equal(of('exhibits/scan.bin').status, 'skipped');
    assert.ok(of('exhibits/scan.bin').detail, 'a skipped document says why');
    assert.ok(await row.locator('.archive-docs').isVisible(), 'the statuses are shown without a click');

    await page.locator('.doc-list tr[data-source="correspondence/2024/replies/reply.txt"]').waitFor();
    assert.deepEqual((await documentRows()).map((r) => r.source).sort(), ['correspondence/2024/letter.txt', 'correspondence/2024/replies/reply.txt']);
    assert.equal(await chunksOf('nested-archive'), 2);
    await shot('archive-statuses');
  });

  test('deleting one document asks a confirmation that names it, then its row and its chunks go', async () => {
    const doc = 'correspondence/2024/replies/reply.txt';
    const remove = page.getByRole('button', { name: `Delete document ${doc}` });
    await remove.click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText(`Delete document “${doc}”?`).waitFor();
    await dialog.getByText('Its 1 chunk are removed from case “nested-archive”', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await chunksOf('nested-archive'), 2);
    assert.equal((await documentRows()).length, 2);

    await remove.click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete document', exact: true }).click();
    await page.locator('.notice', { hasText: `Document “${doc}” was deleted from case “nested-archive”.` }).waitFor();
    await page.locator(`.doc-list tr[data-source="${doc}"]`).waitFor({ state: 'detached' });
    // The table is drawn again from the service's list: wait for it before reading its rows.
    await page.locator('.doc-list tr[data-source="correspondence/2024/letter.txt"]').waitFor();
    assert.deepEqual((await documentRows()).map((r) => r.source), ['correspondence/2024/letter.txt']);
    assert.equal(await chunksOf('nested-archive'), 1);
    await page.locator('.case-open[data-case="nested-archive"] .case-count', { hasText: /^1 chunk$/ }).waitFor();
    await shot('document-deleted');
  });

  test('a question shows the running indicator, then the answer and its sources; a source opens the document; the history survives a reload', async () => {
    await openCase('acme-v-birch');
    await page.getByRole('tab', { name: 'Ask' }).click();
    await page.getByLabel('Question', { exact: true }).fill('When was the supply agreement terminated by Birch Ltd?');
    await page.getByRole('button', { name: 'Ask', exact: true }).click();
    const running = page.locator('.running');
    await running.getByText('reading case acme-v-birch').waitFor();
    await shot('question-running');
    release('answer');
    const entry = page.locator('.qa').first();
    await entry.locator('.qa-answer', { hasText: 'terminated by Birch Ltd in March' }).waitFor();
    await running.waitFor({ state: 'hidden' });
    assert.ok((await entry.locator('.qa-answer').textContent()).includes(HOSTILE), 'the answer is shown as text');
    const sources = await entry.locator('.source-link').allTextContents();
    assert.ok(sources.includes('memo.txt'), `sources: ${sources}`);
    await shot('answer');

    await entry.getByRole('button', { name: 'memo.txt' }).click();
    assert.equal(await page.getByRole('tab', { name: 'Documents' }).getAttribute('aria-selected'), 'true');
    // The source's row of the documents table is marked and has the focus; no other row is marked.
    const marked = page.locator('.doc-list tr[data-source="memo.txt"]');
    await page.locator('.doc-list tr[data-source="memo.txt"].highlight').waitFor();
    assert.equal(await marked.evaluate((tr) => document.activeElement === tr), true);
    assert.deepEqual(await page.locator('.doc-list tr.highlight').evaluateAll((rows) => rows.map((r) => r.dataset.source)), ['memo.txt']);
    await shot('source-marked');

    await page.reload();
    await page.locator('.case-head h2', { hasText: 'acme-v-birch' }).waitFor();
    await page.getByRole('tab', { name: 'Ask' }).click();
    await page.locator('.qa .qa-question', { hasText: 'When was the supply agreement terminated by Birch Ltd?' }).waitFor();
  });

  test('one question goes over the ticked cases', async () => {
    await page.getByLabel('Include case acme-v-birch in questions').check();
    await page.getByLabel('Include case birch-archive in questions').check();
    await page.locator('.scope', { hasText: 'Asking 2 cases' }).waitFor();
    await page.getByLabel('Question', { exact: true }).fill('Who terminated the supply agreement?');
    await page.getByLabel('Question', { exact: true }).press('Control+Enter');
    const entry = page.locator('.qa').first();
    await entry.locator('.qa-question', { hasText: 'Who terminated the supply agreement?' }).waitFor();
    assert.match(await entry.locator('.qa-meta').textContent(), /Cases acme-v-birch, birch-archive/);
    const sources = await entry.locator('.source-link').allTextContents();
    assert.ok(sources.some((s) => /notice|letter/.test(s)), `sources: ${sources}`);
    await page.getByLabel('Include case acme-v-birch in questions').uncheck();
    await page.getByLabel('Include case birch-archive in questions').uncheck();
  });

  test('a richness analysis shows its progress, then the rating, the charts and the top documents', async () => {
    await page.getByRole('tab', { name: 'PII analyses' }).click();
    await page.getByRole('button', { name: 'Dataset richness' }).click();
    const progress = page.locator('.job-progress');
    await progress.locator('.progress-text', { hasText: 'Profiled 3/4 documents' }).waitFor();
    assert.equal(await progress.locator('progress').evaluate((p) => p.value), 75);
    await shot('richness-progress');
    release('richness');
    const result = page.locator('.pii-result .richness');
    await result.waitFor();
    assert.equal(await result.locator('.rating').textContent(), 'Medium');
    await result.locator('.figures', { hasText: '2 of 4' }).waitFor();
    const chart = result.locator('figure.chart', { hasText: 'PII type frequency' });
    await chart.waitFor();
    const painted = await chart.locator('canvas').evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) return true;
      return false;
    });
    assert.ok(painted, 'the chart is drawn');
    const described = await chart.locator('canvas').getAttribute('aria-label');
    for (const part of ['SSN: 2', 'Email: 2', 'Phone: 1']) assert.ok(described.includes(part), described);
    await result.locator('figure.chart', { hasText: 'Severity distribution' }).waitFor();
    assert.equal(await result.locator('.top-documents tbody tr').first().locator('th').textContent(), 'ledger.txt');
    await shot('richness');
  });

  test('detection is a readable report and incidents per document a table and a chart', async () => {
    await page.getByRole('button', { name: 'Detect PII' }).click();
    const report = page.locator('.pii-result .report');
    await report.waitFor();
    await report.getByRole('heading', { name: 'Violation 1: SSN' }).waitFor();
    assert.ok((await report.textContent()).includes(HOSTILE), 'the report is shown as text');
    await shot('detection');

    await page.getByRole('button', { name: 'Incidents per document' }).click();
    const table = page.locator('.pii-result table', { hasText: 'Incidents per document' });
    await table.waitFor();
    const first = table.locator('tbody tr').first();
    assert.equal(await first.locator('th').textContent(), 'ledger.txt');
    assert.equal(await first.locator('td').first().textContent(), '4');
    await page.locator('.pii-result figure.chart', { hasText: 'PII incidents per document' }).waitFor();
    await shot('incidents');
  });

  test('hostile text from documents and the model stays text, also when the history is shown again', async () => {
    // The file name was shown as text in its upload row (first test); the answers, read back
    // from the browser's storage after the reload, are too.
    await page.getByRole('tab', { name: 'Ask' }).click();
    const answers = await page.locator('.qa .qa-answer').allTextContents();
    assert.ok(answers.length >= 2 && answers.every((a) => a.includes(HOSTILE)), 'the stored answers are shown as text');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => document.scripts.length), 1);
  });

  test('the tabs follow the arrow keys and every control has a label', async () => {
    await page.getByRole('tab', { name: 'Documents' }).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getByRole('tab', { name: 'Ask' }).getAttribute('aria-selected'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Ask');
    await page.keyboard.press('End');
    assert.equal(await page.getByRole('tab', { name: 'PII analyses' }).getAttribute('aria-selected'), 'true');
    const unlabelled = await page.evaluate(() =>
      [...document.querySelectorAll('input, textarea, select, button')]
        .filter((el) => {
          const named = el.getAttribute('aria-label') || el.getAttribute('aria-labelledby');
          if (el instanceof HTMLButtonElement) return !named && !el.textContent.trim();
          return !named && el.labels.length === 0;
        })
        .map((el) => el.outerHTML.slice(0, 80)),
    );
    assert.deepEqual(unlabelled, []);
  });

  test('the layout fits a 1024 px laptop screen', async () => {
    await page.setViewportSize({ width: 1024, height: 768 });
    for (const tab of ['Documents', 'Ask', 'PII analyses']) {
      await page.getByRole('tab', { name: tab }).click();
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 1024, `${tab}: the page is ${width} px wide`);
    }
    await shot('layout-1024');
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test('deleting a case asks for a confirmation that names it', async () => {
    await openCase('birch-archive');
    await page.getByRole('button', { name: 'Delete case…' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Every document of case “birch-archive”').waitFor();
    await shot('delete-confirmation');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await chunksOf('birch-archive'), 2);

    await page.getByRole('button', { name: 'Delete case…' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete case birch-archive' }).click();
    await page.locator('.notice', { hasText: 'Case “birch-archive” was deleted.' }).waitFor();
    await page.locator('.case-open[data-case="birch-archive"]').waitFor({ state: 'detached' });
    assert.equal(await chunksOf('birch-archive'), 0);
  });

  test('no script error, blocked resource or browser dialog on the way', () => {
    assert.deepEqual(problems, []);
  });
} else if (env.SCENARIO === 'keys') {
  test('the page asks for the API key, again after a refused one, and keeps it for the session', async () => {
    await page.goto(`${BASE}/app/`);
    const dialog = page.getByRole('dialog', { name: 'API key needed' });
    await dialog.waitFor();
    await shot('key-prompt');
    await dialog.getByLabel('API key').fill('not-the-key');
    await dialog.getByRole('button', { name: 'Use this key' }).click();
    await dialog.getByText('The service refused the key').waitFor();
    await dialog.getByLabel('API key').fill(env.API_KEY);
    await dialog.getByLabel('API key').press('Enter');
    await page.getByText('No cases yet').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('verquill.apiKey')), env.API_KEY);

    await createCase('keyed');
    await page.locator('input[type=file]').setInputFiles([file('note.txt', 'A short note for the keyed case.')]);
    await page.locator('.uploads .status', { hasText: 'indexed — 1 chunk' }).waitFor();
    await page.locator('.case-open[data-case="keyed"] .case-count', { hasText: '1 chunk' }).waitFor();

    await page.reload();
    await page.locator('.case-head h2', { hasText: 'keyed' }).waitFor();
    assert.equal(await page.locator('dialog[open]').count(), 0);
    assert.deepEqual(problems, []);
  });
} else {
  throw new Error(`unknown SCENARIO ${env.SCENARIO}`);
}
