// The web application in chromium (playwright-core), one scenario per run, chosen by SCENARIO:
//   workflow  cases, uploads, the documents table, a re-sent file, ZIP archives through the
//             archive job, Office files beside them, long case ids, errors in words, questions,
//             PII analyses, hostile text, deletion, notices, keyboard, layout;
//   citations cited answers streamed as they are written, their markers, quotes, unsupported
//             sentences and groundedness, the cases asked, and the document viewer (a PDF's
//             pages with the passage highlighted, a text's passage marked, originals);
//   keys      the API key prompt when the service requires keys, and the history of questions
//             kept per session and per key;
//   search    the Search tab: passages found grouped by document with their words marked, more
//             of them, refused queries marked at their character, the viewer opened at a hit,
//             several cases at once, and the search-term report with its CSV file.
// Run by browser_app_test, which starts the service and the fake model and passes VERQUILL_URL,
// RELEASE_DIR, SCREENSHOT_DIR, PLAYWRIGHT_DIR, CHROMIUM, API_KEY and OTHER_API_KEY.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { deflateRawSync } from 'node:zlib';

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
const shot = (name, tab = page) => tab.screenshot({ path: join(env.SCREENSHOT_DIR, `${name}.png`), fullPage: true });

let browser;
let context;
let page;
const problems = [];

// A tab of the browser, watched for faults. Tabs of one context share the local storage and
// have a session storage each, as a browser's tabs do.
async function newTab() {
  const tab = await context.newPage();
  tab.setDefaultTimeout(30_000);
  tab.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // Refused requests (a route this service lacks) are logged as failed loads; anything else
  // on the console (a script error, a resource the page's policy blocked) is a fault.
  tab.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
  });
  tab.on('dialog', (d) => {
    problems.push(`browser dialog: ${d.message()}`);
    void d.dismiss();
  });
  return tab;
}

before(async () => {
  browser = await chromium.launch({ executablePath: env.CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await newTab();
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

// A ZIP archive of stored (uncompressed) entries, or of deflated ones as Office writes them.
function zip(entries, { deflate = false } = {}) {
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
    const plain = Buffer.from(text);
    const crc = crc32(plain);
    const data = deflate ? deflateRawSync(plain) : plain;
    const method = deflate ? 8 : 0;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(plain.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(plain.length, 24);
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

// Office packages as Word and Excel write them: deflated parts, `[Content_Types].xml` naming
// their content types. `typesLast` puts it at the end, as some tools do, so that only the
// ZIP's central directory tells.
const XML = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const PACKAGE = 'http://schemas.openxmlformats.org/package/2006';
const OFFICE_RELS = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const types = (overrides) =>
  `${XML}<Types xmlns="${PACKAGE}/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>` +
  `<Default Extension="xml" ContentType="application/xml"/>${overrides.map(([part, type]) => `<Override PartName="/${part}" ContentType="${type}"/>`).join('')}</Types>`;
const relationships = (targets) =>
  `${XML}<Relationships xmlns="${PACKAGE}/relationships">${targets.map(([type, target], i) => `<Relationship Id="rId${i + 1}" Type="${OFFICE_RELS}/${type}" Target="${target}"/>`).join('')}</Relationships>`;
function officePackage(parts, { typesLast = false } = {}) {
  const overrides = Object.entries(parts).filter(([, [type]]) => type).map(([part, [type]]) => [part, type]);
  const entries = Object.fromEntries(Object.entries(parts).map(([part, [, content]]) => [part, content]));
  const contentTypes = { '[Content_Types].xml': types(overrides) };
  return zip(typesLast ? { ...entries, ...contentTypes } : { ...contentTypes, ...entries }, { deflate: true });
}
const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
const docx = (paragraphs, options) =>
  officePackage(
    {
      '_rels/.rels': [null, relationships([['officeDocument', 'word/document.xml']])],
      'word/document.xml': [
        'application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml',
        `${XML}<w:document ${W}><w:body>${paragraphs.map((p) => `<w:p><w:r><w:t xml:space="preserve">${p}</w:t></w:r></w:p>`).join('')}</w:body></w:document>`,
      ],
      'word/_rels/document.xml.rels': [null, relationships([['styles', 'styles.xml']])],
      'word/styles.xml': ['application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml', `${XML}<w:styles ${W}/>`],
      'docProps/core.xml': ['application/vnd.openxmlformats-package.core-properties+xml', `${XML}<cp:coreProperties xmlns:cp="${PACKAGE}/metadata/core-properties"/>`],
    },
    options,
  );
const SHEET = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"';
const xlsx = (cells, options) =>
  officePackage(
    {
      '_rels/.rels': [null, relationships([['officeDocument', 'xl/workbook.xml']])],
      'xl/workbook.xml': [
        'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml',
        `${XML}<workbook ${SHEET} xmlns:r="${OFFICE_RELS}"><sheets><sheet name="Budget" sheetId="1" r:id="rId1"/></sheets></workbook>`,
      ],
      'xl/_rels/workbook.xml.rels': [null, relationships([['worksheet', 'worksheets/sheet1.xml'], ['sharedStrings', 'sharedStrings.xml']])],
      'xl/worksheets/sheet1.xml': [
        'application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml',
        `${XML}<worksheet ${SHEET}><sheetData>${cells.map((_, i) => `<row r="${i + 1}"><c r="A${i + 1}" t="s"><v>${i}</v></c></row>`).join('')}</sheetData></worksheet>`,
      ],
      'xl/sharedStrings.xml': [
        'application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml',
        `${XML}<sst ${SHEET} count="${cells.length}">${cells.map((c) => `<si><t>${c}</t></si>`).join('')}</sst>`,
      ],
    },
    options,
  );

// The controls of the page that have no label, as the start of their markup.
const unlabelledControls = () =>
  page.evaluate(() =>
    [...document.querySelectorAll('input, textarea, select, button')]
      .filter((el) => {
        const named = el.getAttribute('aria-label') || el.getAttribute('aria-labelledby');
        if (el instanceof HTMLButtonElement) return !named && !el.textContent.trim();
        return !named && el.labels.length === 0;
      })
      .map((el) => el.outerHTML.slice(0, 80)),
  );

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

  // Office files beside a real archive. The archive holds a Word file of its own, whose parts
  // (and its `[Content_Types].xml`) are in the archive's bytes but are no entries of it.
  const LETTER = docx(['Engagement letter.', 'The firm is engaged by Acme Corp in the matter against Birch Ltd.']);
  const BUDGET = xlsx(['Budget of the Birch matter', 'Fees 12000'], { typesLast: true });
  const EXHIBITS = zip({
    'letters/engagement-copy.docx': LETTER,
    'notes/call.txt': 'Call note: Acme Corp confirmed the engagement by phone.',
  });
  const upload = (name, buffer) => ({ name, mimeType: name.endsWith('.zip') ? 'application/zip' : 'application/octet-stream', buffer });

  // Drops files on the drop zone, as the file manager does.
  async function dropFiles(files) {
    const data = await page.evaluateHandle(
      (files) => {
        const transfer = new DataTransfer();
        for (const f of files) transfer.items.add(new File([Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))], f.name, { type: f.mimeType }));
        return transfer;
      },
      files.map((f) => ({ name: f.name, mimeType: f.mimeType, base64: f.buffer.toString('base64') })),
    );
    await page.dispatchEvent('.dropzone', 'drop', { dataTransfer: data });
  }

  // From now on the page notes the route and the file name of every upload it sends.
  const recordUploads = () =>
    page.evaluate(() => {
      window.__uploads = [];
      const { open, send } = XMLHttpRequest.prototype;
      XMLHttpRequest.prototype.open = function (method, url, ...rest) {
        this.__path = new URL(url, location.href).pathname;
        return open.call(this, method, url, ...rest);
      };
      XMLHttpRequest.prototype.send = function (body) {
        if (body instanceof FormData) for (const v of body.values()) if (v instanceof File) window.__uploads.push([this.__path, v.name]);
        return send.call(this, body);
      };
    });

  test('a Word file, a workbook and an archive dropped together: each Office file is one document, only the archive goes to the archive job', async () => {
    await createCase('engagement');
    await recordUploads();
    await dropFiles([upload('engagement-letter.docx', LETTER), upload('budget.xlsx', BUDGET), upload('exhibits.zip', EXHIBITS)]);
    // Whether the service reads a workbook is its own to say: the row gives its answer to these bytes.
    const direct = await page.request.post(`${BASE}/advisors/retrieval/store_document/`, {
      multipart: { case_id: 'engagement', document: upload('budget.xlsx', BUDGET) },
    });
    assert.ok(direct.status() >= 400 && direct.status() < 500, `the workbook: HTTP ${direct.status()}`);
    const detail = (await direct.json()).detail;

    await uploadRow('engagement-letter.docx').locator('.status', { hasText: /^indexed — 1 chunk$/ }).waitFor();
    const budget = uploadRow('budget.xlsx');
    await budget.locator('.status.error').waitFor();
    assert.equal(await budget.locator('.status').textContent(), detail);
    assert.equal(await budget.locator('progress').isVisible(), false, 'a failed upload shows no bar');
    const archive = uploadRow('exhibits.zip');
    await archive.locator('.status', { hasText: /^indexed — 2 documents, 2 chunks$/ }).waitFor();
    assert.deepEqual(await archive.locator('.archive-docs > li').evaluateAll((items) => items.map((li) => [li.dataset.source, li.querySelector('.status').textContent]).sort()), [
      ['letters/engagement-copy.docx', 'indexed — 1 chunk'],
      ['notes/call.txt', 'indexed — 1 chunk'],
    ]);

    assert.deepEqual((await page.evaluate(() => window.__uploads)).sort(), [
      ['/advisors/retrieval/start_archive/', 'exhibits.zip'],
      ['/advisors/retrieval/store_document/', 'budget.xlsx'],
      ['/advisors/retrieval/store_document/', 'engagement-letter.docx'],
    ]);
    const listed = await documentsOf('engagement');
    assert.deepEqual(listed.map((d) => [d.source, d.format]).sort(), [
      ['engagement-letter.docx', 'docx'],
      ['letters/engagement-copy.docx', 'docx'],
      ['notes/call.txt', 'text'],
    ]);
    await page.locator('.doc-list tr[data-source="engagement-letter.docx"]').waitFor();
    await shot('office-files');
  });

  test('an archive sent again says it is unchanged, not indexed, and "unchanged" is no warning', async () => {
    await page.locator('input[type=file]').setInputFiles([upload('exhibits.zip', EXHIBITS), upload('engagement-letter.docx', LETTER)]);
    const archive = uploadRow('exhibits.zip');
    const headline = archive.locator('.status').first();
    await headline.filter({ hasText: /^unchanged — 2 documents, 2 chunks$/ }).waitFor();
    assert.match(await headline.getAttribute('class'), /\bunchanged\b/);
    assert.deepEqual(await archive.locator('.archive-docs .status').allTextContents(), ['unchanged — 1 chunk', 'unchanged — 1 chunk']);
    await uploadRow('engagement-letter.docx').locator('.status', { hasText: /^unchanged — 1 chunk$/ }).waitFor();
    const colours = await page.evaluate(() => {
      const colour = (kind) => {
        const probe = document.body.appendChild(Object.assign(document.createElement('span'), { className: `status ${kind}` }));
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      };
      return { unchanged: colour('unchanged'), warning: colour('skipped'), indexed: colour('ok') };
    });
    assert.notEqual(colours.unchanged, colours.warning);
    assert.notEqual(colours.unchanged, colours.indexed);
    await shot('archive-unchanged');
  });

  test('long similar case ids are shown whole in the case list at 1280 and 1024 px', async () => {
    const ids = ['smith-v-jones-2019-appeal', 'smith-v-jones-2019-trial'];
    for (const id of ids) {
      const res = await page.request.post(`${BASE}/advisors/retrieval/store_content/`, { multipart: { case_id: id, source: 'note.txt', content: `Note on the ${id} matter.` } });
      assert.ok(res.ok(), `store_content: HTTP ${res.status()}`);
    }
    await page.locator('.side-head').getByRole('button', { name: 'Refresh' }).click();
    for (const id of ids) await page.locator(`.case-open[data-case="${id}"]`).waitFor();
    for (const width of [1280, 1024]) {
      await page.setViewportSize({ width, height: 768 });
      const shown = await page.evaluate(
        (ids) =>
          ids.map((id) => {
            const open = document.querySelector(`.case-open[data-case="${id}"]`);
            const name = open.querySelector('.case-name');
            const side = document.querySelector('.sidebar').getBoundingClientRect();
            const box = name.getBoundingClientRect();
            const list = document.querySelector('.case-list');
            return {
              text: name.textContent,
              title: open.title,
              clipped: name.scrollWidth > name.clientWidth || list.scrollWidth > list.clientWidth,
              inside: box.left >= side.left && box.right <= side.right,
            };
          }),
        ids,
      );
      assert.deepEqual(shown, ids.map((id) => ({ text: id, title: id, clipped: false, inside: true })), `at ${width} px`);
      await shot(`case-ids-${width}`);
    }
    await openCase('smith-v-jones-2019-trial');
    assert.equal(await page.locator('.case-list li.current .case-name').textContent(), 'smith-v-jones-2019-trial');
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test('a failure to list the cases is told in words, in the red of every error', async () => {
    const failures = [
      ['the service is down', (route) => route.abort('connectionrefused'), 'the service could not be reached; check the connection and try again.'],
      ['a proxy answers with its own page', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<html><body>Bad Gateway</body></html>' }), 'the service is not available just now; try again in a moment.'],
      ['the service refuses with its detail', (route) => route.fulfill({ status: 422, contentType: 'application/json', body: JSON.stringify({ detail: 'Case id too long' }) }), 'Case id too long.'],
    ];
    const status = page.locator('.case-list-status');
    const refresh = page.locator('.side-head').getByRole('button', { name: 'Refresh' });
    const red = await page.evaluate(() => {
      const probe = document.body.appendChild(Object.assign(document.createElement('p'), { className: 'notice error' }));
      const { color, backgroundColor } = getComputedStyle(probe);
      probe.remove();
      return { color, backgroundColor };
    });
    for (const [i, [what, answer, words]] of failures.entries()) {
      await page.route(/\/describe_index\//, answer);
      try {
        await refresh.click();
        await status.filter({ hasText: `The cases could not be listed: ${words}` }).waitFor();
        assert.equal(await status.textContent(), `The cases could not be listed: ${words}`, what);
        assert.deepEqual(await status.evaluate((el) => ({ color: getComputedStyle(el).color, backgroundColor: getComputedStyle(el).backgroundColor })), red, what);
        await shot(`cases-unlisted-${i + 1}`);
      } finally {
        await page.unroute(/\/describe_index\//);
      }
    }
    await refresh.click();
    await page.locator('.case-list-status:not(.error)').waitFor({ state: 'attached' });
    assert.equal(await status.textContent(), '');
    await shot('cases-listed-again');
  });

  test('a question shows the running indicator, then the answer and its numbered sources; a source opens the document, and from there its row in the list; the history survives a reload', async () => {
    await openCase('acme-v-birch');
    await page.getByRole('tab', { name: 'Ask' }).click();
    await page.getByLabel('Question', { exact: true }).fill('When was the supply agreement terminated by Birch Ltd?');
    await page.getByRole('button', { name: 'Ask', exact: true }).click();
    const running = page.locator('.ask-panel .running');
    await running.getByText('reading case acme-v-birch').waitFor();
    await shot('question-running');
    release('answer');
    const entry = page.locator('.qa:not(.live)').first();
    await entry.locator('.qa-answer', { hasText: 'terminated by Birch Ltd in March' }).waitFor();
    await running.waitFor({ state: 'hidden' });
    assert.ok((await entry.locator('.qa-answer').textContent()).includes(HOSTILE), 'the answer is shown as text');
    const sources = await entry.locator('.qa-citations .source-link').allTextContents();
    assert.ok(sources.includes('memo.txt'), `sources: ${sources}`);
    // Each source is numbered as the markers of the answer are.
    const memo = entry.locator('.qa-citations li', { has: page.getByRole('button', { name: 'memo.txt', exact: true }) });
    const n = await memo.getAttribute('data-n');
    assert.equal(await memo.locator('.cite-n').textContent(), `[${n}]`);
    assert.ok(await entry.locator(`.qa-answer .cite[data-n="${n}"]`).count() > 0, `the answer carries marker [${n}]`);
    await shot('answer');

    await memo.getByRole('button', { name: 'memo.txt', exact: true }).click();
    const viewer = page.getByRole('dialog', { name: 'memo.txt' });
    await viewer.locator('mark.passage', { hasText: 'terminated by Birch Ltd in March' }).waitFor();
    await viewer.getByRole('button', { name: 'Show in the document list' }).click();
    await viewer.waitFor({ state: 'detached' });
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
    assert.ok(await page.locator(`.qa .qa-answer .cite[data-n="${n}"]`).count() > 0, 'the kept answer keeps its markers');
  });

  test('one question goes over the ticked cases, and its heading names them', async () => {
    await page.getByLabel('Include case acme-v-birch in questions').check();
    await page.getByLabel('Include case birch-archive in questions').check();
    await page.locator('.scope', { hasText: 'Asking 2 cases' }).waitFor();
    assert.equal(await page.locator('.ask-heading').textContent(), 'Ask 2 cases: acme-v-birch, birch-archive');
    await page.getByLabel('Question', { exact: true }).fill('Who terminated the supply agreement?');
    await page.getByLabel('Question', { exact: true }).press('Control+Enter');
    const entry = page.locator('.qa:not(.live)').first();
    await entry.locator('.qa-question', { hasText: 'Who terminated the supply agreement?' }).waitFor();
    await entry.locator('.groundedness').waitFor();
    assert.match(await entry.locator('.qa-meta').textContent(), /^Cases acme-v-birch, birch-archive · /);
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

  test('the PII views share one severity scale, read their figures as the summaries do, and list only documents with PII', async () => {
    const scale = await page.evaluate(() => ['high', 'medium', 'low'].map((k) => getComputedStyle(document.documentElement).getPropertyValue(`--sev-${k}`).trim()));
    const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
    // Which colours of the scale the chart's bars are painted in.
    const painted = (chart) =>
      chart.locator('canvas').evaluate((c, colours) => {
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        return colours.map((hex) => {
          const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
          for (let i = 0; i < d.length; i += 4) if (d[i] === r && d[i + 1] === g && d[i + 2] === b && d[i + 3] === 255) return true;
          return false;
        });
      }, scale);
    const tile = (box, name) => box.locator('.figures > div', { has: page.locator('dt', { hasText: name }) }).locator('dd').textContent();

    const incidents = page.locator('.pii-result');
    assert.deepEqual(await painted(incidents.locator('figure.chart', { hasText: 'PII incidents per document' })), [true, true, true]);
    assert.equal(await tile(incidents, 'Average per document'), '1.25');
    assert.ok((await incidents.locator('.summary').textContent()).includes('Average: 1.25 incident'));

    await page.getByRole('button', { name: 'Dataset richness' }).click();
    const richness = page.locator('.pii-result .richness');
    await richness.waitFor();
    assert.deepEqual(await painted(richness.locator('figure.chart', { hasText: 'Severity distribution' })), [true, true, true]);
    assert.equal(await richness.locator('.rating').evaluate((el) => getComputedStyle(el).backgroundColor), rgb(scale[1]), 'a Medium rating in the scale');
    const summary = await richness.locator('.summary').textContent();
    for (const [name, figure] of [
      ['Coverage', '50.0%'],
      ['Average density', '2.75/10'],
    ]) {
      assert.equal(await tile(richness, name), figure, name);
      assert.ok(summary.includes(figure), `${name}: “${figure}” as in “${summary}”`);
    }
    assert.deepEqual(await richness.locator('.top-documents tbody th').allTextContents(), ['ledger.txt', 'memo.txt']);
    await shot('richness-figures');
  });

  test('the PII report shows masked values as the model wrote them, and its emphasis as emphasis', async () => {
    await page.getByRole('button', { name: 'Detect PII' }).click();
    const report = page.locator('.pii-result .report');
    await report.waitFor();
    const items = await report.locator('li').evaluateAll((lis) =>
      lis.map((li) => ({ text: li.textContent, marks: ['strong', 'em', 'code'].map((tag) => [...li.querySelectorAll(tag)].map((e) => e.textContent)) })),
    );
    const shown = [
      // the model's line, as the page shows it, and its strong, emphasised and code parts
      ['- Masked value: ***-**-6789', 'Masked value: ***-**-6789', [[], [], []]],
      ['- As found: j***@example.com and (***) ***-0100', 'As found: j***@example.com and (***) ***-0100', [[], [], []]],
      ['- Factor: 2 * 3 * 4', 'Factor: 2 * 3 * 4', [[], [], []]],
      ['- Severity: **High**', 'Severity: High', [['High'], [], []]],
      ['- **Type:** *Social Security number*, see `ledger.txt`', 'Type: Social Security number, see ledger.txt', [['Type:'], ['Social Security number'], ['ledger.txt']]],
    ];
    for (const [written, text, marks] of shown) {
      const item = items.find((i) => i.text === text);
      assert.ok(item, `“${written}” is shown as “${text}”; the items: ${JSON.stringify(items.map((i) => i.text))}`);
      assert.deepEqual(item.marks, marks, written);
    }
    await shot('detection-masks');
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
    assert.deepEqual(await unlabelledControls(), []);
  });

  test('the layout fits a 1024 px laptop screen', async () => {
    await page.setViewportSize({ width: 1024, height: 768 });
    for (const tab of ['Documents', 'Ask', 'Search', 'PII analyses']) {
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

  test('a notice floats over the page, leaves the layout where it was, and can be dismissed', async () => {
    await openCase('engagement');
    await page.getByRole('tab', { name: 'Documents' }).click();
    const top = () => page.locator('.layout').evaluate((el) => el.getBoundingClientRect().top);
    const before = await top();
    await page.getByRole('button', { name: 'Delete document notes/call.txt' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete document', exact: true }).click();
    const notice = page.locator('.notice', { hasText: 'Document “notes/call.txt” was deleted from case “engagement”.' });
    await notice.waitFor();
    assert.equal(await top(), before);
    await shot('notice');
    await notice.getByRole('button', { name: 'Dismiss this notice' }).click();
    await notice.waitFor({ state: 'detached' });
    assert.equal(await top(), before);
  });

  test('no script error, blocked resource or browser dialog on the way', () => {
    assert.deepEqual(problems, []);
  });
} else if (env.SCENARIO === 'citations') {
  // The lease (a PDF of three pages, written by the driver) is uploaded as a file, so its
  // original is kept; the notes and the inventory are stored from a text field, so theirs is not.
  const LEASE = readFileSync(join(env.RELEASE_DIR, 'lease.pdf'));
  // Each names the lease as the questions do: the fake's embeddings find a text by its words.
  const NOTES = `Lease of the Dublin warehouse: meeting notes. Birch Ltd asked to end the lease of the Dublin warehouse early. Their letter said ${HOSTILE}`;
  const INVENTORY = 'Lease of the Dublin warehouse: the inventory of the Dublin warehouse. Forty pallets of tiles.';
  const QUESTION = 'When does the lease of the Dublin warehouse end?';
  const storeContent = async (caseId, source, content) => {
    const res = await page.request.post(`${BASE}/advisors/retrieval/store_content/`, { multipart: { case_id: caseId, source, content } });
    assert.ok(res.ok(), `store_content ${source}: HTTP ${res.status()}`);
  };
  // The newest answer, once complete.
  const answer = () => page.locator('.qa:not(.live)').first();
  // The number of the source that a document has in an answer.
  const numberOf = (entry, source) => entry.locator('.qa-citations li', { has: page.getByRole('button', { name: new RegExp(`^${source.replace('.', '\\.')}`) }) }).getAttribute('data-n');
  // The yellow of the highlight, counted in the pixels of an image as the page shows it.
  const yellowPixels = (img) =>
    img.evaluate((el) => {
      const canvas = document.createElement('canvas');
      canvas.width = el.naturalWidth;
      canvas.height = el.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(el, 0, 0);
      const d = g.getImageData(0, 0, canvas.width, canvas.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] > 180 && d[i + 2] < 140) n++;
      return n;
    });

  test('the lease case holds a PDF uploaded as a file and two texts', async () => {
    release('answer');
    await page.goto(`${BASE}/app/`);
    await page.getByText('No cases yet').waitFor();
    await createCase('cited-lease');
    await page.locator('input[type=file]').setInputFiles([{ name: 'lease.pdf', mimeType: 'application/pdf', buffer: LEASE }]);
    await uploadRow('lease.pdf').locator('.status', { hasText: /^indexed — / }).waitFor();
    await storeContent('cited-lease', 'notes.txt', NOTES);
    await storeContent('cited-lease', 'inventory.txt', INVENTORY);
    await storeContent('cited-memo', 'memo.txt', MEMO);
    await page.locator('.side-head').getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.case-open[data-case="cited-memo"]').waitFor();
    const formats = Object.fromEntries((await documentsOf('cited-lease')).map((d) => [d.source, d.format]));
    assert.deepEqual(formats, { 'lease.pdf': 'pdf', 'notes.txt': 'text', 'inventory.txt': 'text' });
  });

  test('the answer appears as the model writes it; then its markers become numbered buttons', async () => {
    await page.getByRole('tab', { name: 'Ask' }).click();
    // Every state of the answer being written, as the page showed it.
    await page.evaluate(() => {
      window.__states = [];
      new MutationObserver(() => {
        const live = document.querySelector('.qa.live');
        if (live) window.__states.push({ text: live.querySelector('.qa-answer')?.textContent ?? '', markers: live.querySelectorAll('.cite').length });
      }).observe(document.querySelector('.history'), { subtree: true, childList: true, characterData: true });
    });
    await page.getByLabel('Question', { exact: true }).fill(QUESTION);
    await page.getByRole('button', { name: 'Ask', exact: true }).click();
    await page.locator('.ask-panel .running', { hasText: 'reading case cited-lease' }).waitFor();
    const entry = answer();
    await entry.locator('.groundedness').waitFor();
    await page.locator('.ask-panel .running').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.qa.live').count(), 0);
    await shot('cited-answer');

    const states = await page.evaluate(() => window.__states);
    const written = states.filter((s) => s.markers === 0).map((s) => s.text);
    const whole = written.at(-1);
    assert.ok(whole.includes('The lease ends on 31 December 2027 [') && whole.endsWith(HOSTILE), `the answer as written: ${whole}`);
    assert.ok(!whole.includes('CITATIONS'), 'the quotes the model lists are not shown as the answer');
    const growing = [...new Set(written)].filter((t) => t.length > 0 && t.length < whole.length);
    assert.ok(growing.length >= 5, `the answer was seen being written: ${JSON.stringify(growing)}`);
    for (const part of growing) assert.ok(whole.startsWith(part), `“${part}” began the answer`);
    assert.ok(states.some((s) => s.markers > 0), 'the markers came while the entry was still being written');

    // The answer as shown, the screen readers' notes aside, is the answer as written.
    const shown = await entry.locator('.qa-answer').evaluate((el) => {
      const copy = el.cloneNode(true);
      for (const note of copy.querySelectorAll('.visually-hidden')) note.remove();
      return copy.textContent;
    });
    assert.equal(shown, whole);
    // Each marker is a button numbered as its source in the list below.
    const lease = await numberOf(entry, 'lease.pdf');
    const notes = await numberOf(entry, 'notes.txt');
    const inventory = await numberOf(entry, 'inventory.txt');
    assert.deepEqual(await entry.locator('.qa-answer .cite').allTextContents(), [`[${lease}]`, `[${notes}]`, `[${inventory}]`]);
    for (const n of [lease, notes, inventory]) assert.equal(await entry.locator(`.qa-citations li[data-n="${n}"] .cite-n`).textContent(), `[${n}]`);
    assert.equal(await entry.locator(`.qa-citations li[data-n="${lease}"] .source-link`).textContent(), 'lease.pdf, page 2');
  });

  test('a marker shows its quote and page, and says plainly when the quote is not in the document', async () => {
    const entry = answer();
    const lease = await numberOf(entry, 'lease.pdf');
    const inventory = await numberOf(entry, 'inventory.txt');
    const marker = entry.locator(`.qa-answer .cite[data-n="${lease}"]`);
    assert.equal(await marker.getAttribute('aria-label'), `Source [${lease}]: lease.pdf, page 2`);
    await marker.click();
    const card = entry.locator('.citation-card');
    await card.getByRole('heading', { name: `Source [${lease}]` }).waitFor();
    assert.equal(await marker.getAttribute('aria-expanded'), 'true');
    assert.equal(await card.locator('.cite-where').textContent(), 'lease.pdf, page 2');
    assert.equal(await card.locator('.cite-quote').textContent(), 'The lease ends on 31 December 2027');
    assert.equal(await card.locator('.cite-status').textContent(), '✓ Quoted from the document.');
    await shot('marker-verified');

    const unverified = entry.locator(`.qa-answer .cite[data-n="${inventory}"]`);
    assert.equal(await unverified.getAttribute('aria-label'), `Source [${inventory}]: inventory.txt, not found in the document`);
    await unverified.click();
    await card.getByRole('heading', { name: `Source [${inventory}]` }).waitFor();
    assert.equal(await marker.getAttribute('aria-expanded'), 'false');
    assert.equal(await card.locator('.cite-quote').textContent(), 'the landlord owns the moon', "the model's words");
    assert.match(await card.locator('.cite-status').textContent(), /not found in the document/);
    assert.match(await entry.locator(`.qa-citations li[data-n="${inventory}"]`).textContent(), /not found in the document/);
    await shot('marker-unverified');
    await card.getByRole('button', { name: `Close source [${inventory}]` }).click();
    assert.equal(await card.isHidden(), true);
  });

  test('a sentence that no quote supports is marked for the eye and for screen readers, and the groundedness is shown', async () => {
    const entry = answer();
    const unsupported = entry.locator('.sentence.unsupported');
    const texts = await unsupported.allTextContents();
    assert.ok(texts.some((t) => t.startsWith('The landlord also owns the moon') && t.endsWith('(not supported by the cited documents)')), JSON.stringify(texts));
    const moon = unsupported.filter({ hasText: 'owns the moon' });
    assert.equal(await moon.evaluate((el) => getComputedStyle(el).textDecorationStyle), 'wavy');
    const supported = await entry.locator('.sentence:not(.unsupported)').allTextContents();
    assert.ok(supported.some((t) => t.startsWith('The lease ends on 31 December 2027')), JSON.stringify(supported));
    assert.ok(supported.every((t) => !t.includes('not supported')));

    // The figures are the service's: the same question answered whole, as JSON.
    const reply = await getJson(`/advisors/retrieval/ask/?question=${encodeURIComponent(QUESTION)}&case_ids=cited-lease`);
    const held = reply.sentences.filter((s) => s.supported).length;
    assert.equal(held, 2, JSON.stringify(reply.sentences));
    const line = await entry.locator('.groundedness').textContent();
    assert.ok(line.startsWith(`${held} of ${reply.sentences.length} sentences supported (${Math.round(reply.groundedness * 100)} %)`), line);
    assert.equal(await unsupported.count(), reply.sentences.length - held);
  });

  test('the heading names the cases actually asked: the ticked ones, not the open one', async () => {
    const asked = [];
    const listen = (r) => {
      if (r.url().includes('/advisors/retrieval/ask/')) asked.push(new URL(r.url()).searchParams.getAll('case_ids'));
    };
    page.on('request', listen);
    try {
      await page.getByLabel('Include case cited-memo in questions').check();
      assert.equal(await page.locator('.ask-heading').textContent(), 'Ask case cited-memo');
      assert.match(await page.locator('.ask-panel .scope').textContent(), /^Asking case cited-memo — .*the open case cited-lease is not asked/);
      await page.getByLabel('Question', { exact: true }).fill('Was the supply agreement terminated by Birch Ltd?');
      await page.getByRole('button', { name: 'Ask', exact: true }).click();
      await page.locator('.ask-panel .running', { hasText: 'reading case cited-memo' }).waitFor();
      await answer().locator('.qa-question', { hasText: 'Was the supply agreement terminated by Birch Ltd?' }).waitFor();
      assert.match(await answer().locator('.qa-meta').textContent(), /^Case cited-memo · /);
      assert.ok(await answer().getByRole('button', { name: 'memo.txt', exact: true }).isVisible());

      await page.getByLabel('Include case cited-lease in questions').check();
      assert.equal(await page.locator('.ask-heading').textContent(), 'Ask 2 cases: cited-memo, cited-lease');
      await page.getByLabel('Question', { exact: true }).fill('Was the supply agreement of the Dublin warehouse terminated by Birch Ltd?');
      await page.getByRole('button', { name: 'Ask', exact: true }).click();
      await answer().locator('.qa-question', { hasText: 'Was the supply agreement of the Dublin warehouse terminated by Birch Ltd?' }).waitFor();
      assert.match(await answer().locator('.qa-meta').textContent(), /^Cases cited-memo, cited-lease · /);
      assert.deepEqual(asked, [['cited-memo'], ['cited-memo', 'cited-lease']]);
      await shot('cases-asked');
    } finally {
      page.off('request', listen);
      await page.getByLabel('Include case cited-memo in questions').uncheck();
      await page.getByLabel('Include case cited-lease in questions').uncheck();
    }
    assert.equal(await page.locator('.ask-heading').textContent(), 'Ask case cited-lease');
  });

  // The entry of the first question, on the lease.
  const leaseAnswer = () => page.locator('.qa:not(.live)', { has: page.locator('.qa-question', { hasText: QUESTION }) });

  test('a citation of the PDF opens the viewer at its page, the passage highlighted; the pages turn; the original downloads; Escape closes', async () => {
    const entry = leaseAnswer();
    const lease = await numberOf(entry, 'lease.pdf');
    await entry.locator(`.qa-answer .cite[data-n="${lease}"]`).click();
    await entry.locator('.citation-card').getByRole('button', { name: 'Show in the document' }).click();
    const viewer = page.getByRole('dialog', { name: 'lease.pdf' });
    const label = viewer.locator('.page-label');
    await label.filter({ hasText: 'Page 2 of 3' }).waitFor();
    const img = viewer.locator('img.page-image');
    await page.waitForFunction(() => {
      const el = document.querySelector('dialog img.page-image');
      return el && el.complete && el.naturalWidth > 0;
    });
    assert.match(await img.getAttribute('src'), /^blob:/);
    assert.equal(await img.getAttribute('alt'), 'Page 2 of lease.pdf, the cited passage highlighted');
    // A page of US Letter at 150 dpi.
    assert.deepEqual(await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [1275, 1650]);
    const highlighted = await yellowPixels(img);
    assert.ok(highlighted > 500, `the passage is highlighted: ${highlighted} yellow pixels`);
    assert.equal(await viewer.locator('.cite-quote').textContent(), 'The lease ends on 31 December 2027');
    assert.deepEqual(await unlabelledControls(), []);
    await shot('viewer-pdf');

    const previous = viewer.getByRole('button', { name: '‹ Previous page' });
    const next = viewer.getByRole('button', { name: 'Next page ›' });
    await next.click();
    await label.filter({ hasText: 'Page 3 of 3' }).waitFor();
    await page.waitForFunction(() => document.querySelector('dialog img.page-image')?.alt === 'Page 3 of lease.pdf');
    assert.equal(await next.isDisabled(), true);
    assert.equal(await yellowPixels(img), 0, 'nothing is cited on page 3');
    await previous.click();
    await label.filter({ hasText: 'Page 2 of 3' }).waitFor();
    await previous.click();
    await label.filter({ hasText: 'Page 1 of 3' }).waitFor();
    assert.equal(await previous.isDisabled(), true);
    // The arrow keys turn the pages too.
    await page.keyboard.press('ArrowRight');
    await label.filter({ hasText: 'Page 2 of 3' }).waitFor();

    const downloading = page.waitForEvent('download');
    await viewer.getByRole('button', { name: 'Download original' }).click();
    const download = await downloading;
    assert.equal(download.suggestedFilename(), 'lease.pdf');
    assert.ok(Buffer.compare(readFileSync(await download.path()), LEASE) === 0, 'the original is the file uploaded');
    await viewer.locator('.viewer-status', { hasText: 'Downloaded “lease.pdf”.' }).waitFor();

    await page.keyboard.press('Escape');
    // Closed, the dialog leaves the page, and its image with it.
    await page.locator('dialog.viewer').waitFor({ state: 'detached' });
    assert.equal(await page.locator('img').count(), 0, 'the page image went with the viewer');
  });

  test('a citation of a text opens the viewer at the passage, marked, the text around it as text; a missing original is told', async () => {
    const entry = leaseAnswer();
    const notes = await numberOf(entry, 'notes.txt');
    await entry.locator(`.qa-citations li[data-n="${notes}"]`).getByRole('button', { name: 'notes.txt' }).click();
    const viewer = page.getByRole('dialog', { name: 'notes.txt' });
    const mark = viewer.locator('.passage-text mark.passage');
    await mark.waitFor();
    assert.equal(await mark.textContent(), 'Birch Ltd asked to end the lease of the Dublin warehouse early');
    assert.equal(await viewer.locator('.passage-text').textContent(), NOTES);
    assert.equal(await viewer.locator('.pager').isHidden(), true, 'a text has no pages');
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await shot('viewer-text');

    const missing = await page.request.get(`${BASE}/advisors/retrieval/original/?case_id=cited-lease&source=notes.txt`);
    assert.equal(missing.status(), 404);
    const { detail } = await missing.json();
    await viewer.getByRole('button', { name: 'Download original' }).click();
    const status = viewer.locator('.viewer-status');
    await status.filter({ hasText: 'The original could not be downloaded' }).waitFor();
    assert.equal(await status.textContent(), `The original could not be downloaded: ${detail}${/[.!?…]$/.test(detail) ? '' : '.'}`);
    assert.equal(await status.getAttribute('role'), 'alert');
    await viewer.getByRole('button', { name: 'Close the document' }).click();
    await viewer.waitFor({ state: 'detached' });
  });

  test('markup from the model and the documents stays text', async () => {
    const entry = leaseAnswer();
    assert.ok((await entry.locator('.qa-answer').textContent()).includes(HOSTILE));
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => document.scripts.length), 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('a failure part-way through the answer shows its detail, and no half answer is kept', async () => {
    const entries = await page.locator('.qa').count();
    writeFileSync(join(env.RELEASE_DIR, 'break-stream'), '');
    while (existsSync(join(env.RELEASE_DIR, 'break-stream'))) await new Promise((r) => setTimeout(r, 20));
    await page.getByLabel('Question', { exact: true }).fill('Can the lease of the Dublin warehouse end early?');
    await page.getByRole('button', { name: 'Ask', exact: true }).click();
    const failure = page.locator('.ask-panel .notice.error');
    await failure.filter({ hasText: 'The question could not be answered: ' }).waitFor();
    assert.ok((await failure.textContent()).length > 'The question could not be answered: '.length + 3, await failure.textContent());
    await shot('answer-failed');
    assert.equal(await page.locator('.qa.live').count(), 0);
    assert.equal(await page.locator('.qa').count(), entries);
    assert.equal(await page.getByLabel('Question', { exact: true }).inputValue(), 'Can the lease of the Dublin warehouse end early?', 'the question is there to ask again');
  });

  test('the kept answers keep their citations after a reload', async () => {
    await page.reload();
    await page.locator('.case-head h2', { hasText: 'cited-lease' }).waitFor();
    await page.getByRole('tab', { name: 'Ask' }).click();
    const entry = leaseAnswer();
    await entry.waitFor();
    const lease = await numberOf(entry, 'lease.pdf');
    assert.ok((await entry.locator('.groundedness').textContent()).startsWith('2 of '));
    assert.ok(await entry.locator('.sentence.unsupported', { hasText: 'owns the moon' }).isVisible());
    await entry.locator(`.qa-answer .cite[data-n="${lease}"]`).click();
    assert.equal(await entry.locator('.citation-card .cite-quote').textContent(), 'The lease ends on 31 December 2027');
    await entry.locator('.citation-card').getByRole('button', { name: 'Show in the document' }).click();
    const viewer = page.getByRole('dialog', { name: 'lease.pdf' });
    await viewer.locator('.page-label', { hasText: 'Page 2 of 3' }).waitFor();
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
  });

  test('without a page count the viewer finds the last page by the one after it; without page images it shows the text', async () => {
    const pages = /\/advisors\/retrieval\/page\//;
    const openLease = async () => {
      await leaseAnswer().locator('.qa-citations').getByRole('button', { name: 'lease.pdf, page 2' }).click();
      return page.getByRole('dialog', { name: 'lease.pdf' });
    };
    // A service that does not say how many pages there are.
    await page.route(pages, async (route) => {
      const res = await route.fetch();
      const headers = { ...res.headers() };
      delete headers['x-page-count'];
      await route.fulfill({ response: res, headers });
    });
    try {
      const viewer = await openLease();
      const label = viewer.locator('.page-label');
      await label.filter({ hasText: /^Page 2$/ }).waitFor();
      const next = viewer.getByRole('button', { name: 'Next page ›' });
      await next.click();
      await label.filter({ hasText: /^Page 3$/ }).waitFor();
      assert.equal(await next.isDisabled(), false, 'the end is not known yet');
      await next.click();
      await viewer.locator('.viewer-status', { hasText: 'Page 3 is the last page.' }).waitFor();
      assert.equal(await label.textContent(), 'Page 3 of 3');
      assert.equal(await next.isDisabled(), true);
      assert.equal(await viewer.locator('img.page-image').getAttribute('alt'), 'Page 3 of lease.pdf', 'page 3 stays in sight');
      await page.keyboard.press('Escape');
      await page.locator('dialog.viewer').waitFor({ state: 'detached' });
    } finally {
      await page.unroute(pages);
    }
    // A service that keeps no original of the PDF: its detail, then the passage in the text.
    const detail = 'No original is kept for lease.pdf.';
    await page.route(pages, (route) => route.fulfill({ status: 404, contentType: 'application/json', body: JSON.stringify({ detail }) }));
    try {
      const viewer = await openLease();
      await viewer.locator('.passage-text mark.passage', { hasText: 'The lease ends on 31 December 2027' }).waitFor();
      assert.equal(await viewer.locator('.viewer-status').textContent(), `Page 2 could not be shown: ${detail}`);
      assert.equal(await viewer.locator('.pager').isHidden(), true);
      // The pages around the passage are told apart, their form feeds shown as breaks.
      const text = viewer.locator('.passage-text');
      assert.equal(await text.locator('.page-break').count(), 2);
      assert.ok(!(await text.textContent()).includes('\f'));
      assert.match(await text.textContent(), /^Lease of the Dublin warehouse\.\s+Lease agreement between Acme Corp/);
      await shot('viewer-no-pages');
      await page.keyboard.press('Escape');
      await page.locator('dialog.viewer').waitFor({ state: 'detached' });
    } finally {
      await page.unroute(pages);
    }
  });

  test('the Ask tab with its answers and the viewer fit a 1024 px screen', async () => {
    await page.setViewportSize({ width: 1024, height: 768 });
    assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 1024);
    await leaseAnswer().locator('.qa-citations').getByRole('button', { name: 'lease.pdf, page 2' }).click();
    const viewer = page.getByRole('dialog', { name: 'lease.pdf' });
    await viewer.locator('.page-label', { hasText: 'Page 2 of 3' }).waitFor();
    const box = await viewer.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 1024 && box.y >= 0 && box.y + box.height <= 768, JSON.stringify(box));
    await shot('viewer-1024');
    await page.keyboard.press('Escape');
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test('no script error, blocked resource or browser dialog on the way', () => {
    assert.deepEqual(problems, []);
  });
} else if (env.SCENARIO === 'search') {
  // The lease (a PDF of three pages, written by the driver) is uploaded as a file; the other
  // documents are stored from a text field. Enough delivery notes name the warehouse that one
  // page of hits does not hold them all.
  const LEASE = readFileSync(join(env.RELEASE_DIR, 'lease.pdf'));
  const CASE = 'search-lease';
  const OTHER = 'search-memo';
  const TEXTS = {
    'notes.txt': `Lease of the Dublin warehouse: meeting notes. Birch Ltd asked to end the lease of the Dublin warehouse early. Their letter said ${HOSTILE}`,
    'inventory.txt': 'Inventory of the Dublin warehouse. Forty pallets of tiles.',
    'pleadings/complaint.txt': 'Complaint of Acme Corp against Birch Ltd: the recall of the tiles was announced late.',
    'pleadings/answer.txt': 'Answer of Birch Ltd: Acme Corp delayed the recall notice itself.',
    'letters/recall.txt': 'Letter of Acme Corp about the recall of the tiles, sent to every customer.',
  };
  const DELIVERIES = 22;
  for (let n = 1; n <= DELIVERIES; n++) TEXTS[`deliveries/note-${String(n).padStart(2, '0')}.txt`] = `Delivery note ${n}: pallets of tiles delivered to the Dublin warehouse on day ${n}.`;
  const storeContent = async (caseId, source, content) => {
    const res = await page.request.post(`${BASE}/advisors/retrieval/store_content/`, { multipart: { case_id: caseId, source, content } });
    assert.ok(res.ok(), `store_content ${source}: HTTP ${res.status()}`);
  };
  // The search route as the page calls it, for what the page must show.
  const searchApi = async (q, cases = [CASE], limit = 1000) => {
    const params = new URLSearchParams({ q, limit: String(limit), offset: '0' });
    for (const id of cases) params.append('case_ids', id);
    return getJson(`/advisors/retrieval/search/?${params}`);
  };
  const refusal = async (q) => {
    const res = await page.request.get(`${BASE}/advisors/retrieval/search/?${new URLSearchParams({ q, case_ids: CASE })}`);
    assert.equal(res.status(), 422, q);
    return res.json();
  };
  const report = (terms, accept) =>
    page.request.post(`${BASE}/advisors/retrieval/search_terms/`, { multipart: { case_ids: CASE, terms }, headers: accept ? { Accept: accept } : {} });
  // The code points of a text from `start` to `end`, as the service counts them.
  const codePoints = (text, start, end) => Array.from(text).slice(start, end).join('');
  const sortedHighlights = (hit) => [...hit.snippet.highlights].sort((a, b) => a.start - b.start);
  // The documents and their hits as the page should show them: grouped by case and source in the
  // order of each one's best hit, each hit with its page, its snippet (the page breaks drawn,
  // not written) and its marked words.
  const expectedGroups = (hits) => {
    const groups = new Map();
    for (const hit of hits) {
      const key = JSON.stringify([hit.case_id, hit.source]);
      if (!groups.has(key)) groups.set(key, { case_id: hit.case_id, source: hit.source, hits: [] });
      groups.get(key).hits.push({
        page: hit.page === null ? null : `Page ${hit.page}`,
        snippet: `${hit.snippet.start > 0 ? '…' : ''}${hit.snippet.text.replaceAll('\f', '')}`,
        marks: sortedHighlights(hit).map((hl) => codePoints(hit.snippet.text, hl.start, hl.end)),
      });
    }
    return [...groups.values()];
  };
  const shownGroups = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.search-doc')].map((doc) => ({
        case_id: doc.dataset.case,
        source: doc.dataset.source,
        hits: [...doc.querySelectorAll('button.hit')].map((b) => ({
          page: b.querySelector('.hit-page')?.textContent ?? null,
          snippet: b.querySelector('.snippet').textContent,
          marks: [...b.querySelectorAll('mark')].map((m) => m.textContent),
        })),
      })),
    );
  // Types the query and presses Enter; `search` waits for its results too (the results are
  // busy from the moment it is sent until they are shown).
  const submitQuery = async (q) => {
    const box = page.getByLabel('Search for', { exact: true });
    await box.fill(q);
    await box.press('Enter');
  };
  const search = async (q) => {
    await submitQuery(q);
    await page.locator('.search-results:not([aria-busy="true"]) .search-summary .muted', { hasText: `for “${q}” in` }).waitFor();
  };
  const yellowPixels = (img) =>
    img.evaluate((el) => {
      const canvas = document.createElement('canvas');
      canvas.width = el.naturalWidth;
      canvas.height = el.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(el, 0, 0);
      const d = g.getImageData(0, 0, canvas.width, canvas.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] > 180 && d[i + 2] < 140) n++;
      return n;
    });

  test('the cases hold a PDF uploaded as a file and texts', async () => {
    await page.goto(`${BASE}/app/`);
    await page.getByText('No cases yet').waitFor();
    await createCase(CASE);
    await page.locator('input[type=file]').setInputFiles([{ name: 'lease.pdf', mimeType: 'application/pdf', buffer: LEASE }]);
    await uploadRow('lease.pdf').locator('.status', { hasText: /^indexed — / }).waitFor();
    for (const [source, text] of Object.entries(TEXTS)) await storeContent(CASE, source, text);
    await storeContent(OTHER, 'memo.txt', MEMO);
    await page.locator('.side-head').getByRole('button', { name: 'Refresh' }).click();
    await page.locator(`.case-open[data-case="${OTHER}"]`).waitFor();
    assert.equal((await documentsOf(CASE)).length, 1 + Object.keys(TEXTS).length);
  });

  test('a search shows its total and the passages grouped by document, the matched words marked, the page of a PDF’s', async () => {
    await page.getByRole('tab', { name: 'Search' }).click();
    assert.equal(await page.locator('.search-heading').textContent(), `Search case ${CASE}`);
    // The syntax is explained beside the box.
    await page.getByText('Search syntax', { exact: true }).click();
    const help = page.locator('.syntax-help table');
    for (const example of ['"notice of default"', 'indemnif*', 'acme w/5 recall', 'notice pre/3 termination', 'source:"pleadings/"', 'lease OR tenancy', 'lease NOT sublease']) {
      await help.locator('code', { hasText: example }).first().waitFor();
    }
    const q = '"31 December 2027" OR "end the lease"';
    const reply = await searchApi(q);
    await search(q);
    assert.equal(await page.locator('.search-total').textContent(), `${reply.total} passages in ${reply.documents} documents`);
    assert.deepEqual(await shownGroups(), expectedGroups(reply.hits));
    const sources = (await shownGroups()).map((g) => g.source).sort();
    assert.deepEqual(sources, ['lease.pdf', 'notes.txt']);
    // The lease's hit is on its second page, its date marked; the notes have no pages.
    const lease = page.locator('.search-doc[data-source="lease.pdf"] button.hit').first();
    assert.equal(await lease.locator('.hit-page').textContent(), 'Page 2');
    assert.ok((await lease.locator('mark').allTextContents()).join(' ').includes('31 December 2027'));
    const notes = page.locator('.search-doc[data-source="notes.txt"] button.hit').first();
    assert.equal(await notes.locator('.hit-page').count(), 0);
    const marked = (await notes.locator('mark').allTextContents()).map((m) => m.toLowerCase());
    assert.ok(marked.includes('end') && marked.every((m) => ['end', 'the', 'lease'].includes(m)), JSON.stringify(marked));
    await shot('search-results');
  });

  test('a query the service cannot read shows its reason, its character selected in the box and underlined', async () => {
    // The character named comes after one of two UTF-16 units: the service counts code points.
    const q = '\u{1D400}cme AND (recall';
    const { detail, position } = await refusal(q);
    assert.equal(position, 10, detail);
    await submitQuery(q);
    const box = page.getByLabel('Search for', { exact: true });
    const error = page.locator('.query-error');
    await error.filter({ hasText: 'Check the query' }).waitFor();
    assert.equal(await error.textContent(), `Check the query: ${detail}${/[.!?…]$/.test(detail) ? '' : '.'}`);
    assert.equal(await error.getAttribute('role'), 'alert');
    assert.equal(await page.locator('.search-doc').count(), 0, 'the results of the last search went');
    assert.equal(await box.getAttribute('aria-invalid'), 'true');
    assert.equal(await box.getAttribute('aria-describedby'), await error.getAttribute('id'));
    assert.deepEqual(await box.evaluate((el) => [document.activeElement === el, el.selectionStart, el.selectionEnd]), [true, 10, 11]);
    const underlined = page.locator('.query-mirror .error-at');
    assert.equal(await underlined.textContent(), '(');
    assert.match(await underlined.evaluate((el) => getComputedStyle(el).textDecorationLine), /underline/);
    // The mirror lays the query out as the box does, so that the underline is under the character.
    const layout = (el) => {
      const s = getComputedStyle(el);
      return [s.fontFamily, s.fontSize, s.fontWeight, s.letterSpacing, s.paddingLeft, s.borderLeftWidth];
    };
    assert.deepEqual(await page.locator('.query-mirror').evaluate(layout), await box.evaluate(layout));
    const [boxRect, markRect] = [await box.boundingBox(), await underlined.boundingBox()];
    assert.ok(markRect.x > boxRect.x + 40 && markRect.x + markRect.width < boxRect.x + boxRect.width, JSON.stringify({ boxRect, markRect }));
    await shot('search-refused');
    // Editing the query takes the mark away (its position no longer holds).
    await box.press('End');
    await box.pressSequentially(')');
    assert.equal(await underlined.count(), 0);
    assert.equal(await box.getAttribute('aria-invalid'), null);

    // A query of nothing but spaces is refused as a whole: all of it is selected.
    const blank = await refusal('   ');
    await submitQuery('   ');
    await error.filter({ hasText: blank.detail }).waitFor();
    assert.equal(blank.position, 0);
    assert.deepEqual(await box.evaluate((el) => [el.selectionStart, el.selectionEnd]), [0, 3]);
  });

  test('a hit opens the viewer at its first matched word: a PDF at its page, a text at the word', async () => {
    const q = '"31 December 2027" OR "end the lease"';
    const reply = await searchApi(q);
    await search(q);
    const expectSpan = (source) => {
      const hit = reply.hits.find((h) => h.source === source);
      const first = sortedHighlights(hit)[0];
      const at = hit.char_start + hit.snippet.start;
      return { hit, char_start: String(at + first.start), char_end: String(at + first.end), word: codePoints(hit.snippet.text, first.start, first.end) };
    };
    const lease = expectSpan('lease.pdf');
    const pageRequest = page.waitForRequest((r) => r.url().includes('/advisors/retrieval/page/'));
    await page.locator('.search-doc[data-source="lease.pdf"] button.hit').first().click();
    const asked = new URL((await pageRequest).url()).searchParams;
    assert.deepEqual(
      ['page', 'char_start', 'char_end'].map((k) => asked.get(k)),
      ['2', lease.char_start, lease.char_end],
    );
    const viewer = page.getByRole('dialog', { name: 'lease.pdf' });
    await viewer.locator('.page-label', { hasText: 'Page 2 of 3' }).waitFor();
    await page.waitForFunction(() => {
      const el = document.querySelector('dialog img.page-image');
      return el && el.complete && el.naturalWidth > 0;
    });
    const highlighted = await yellowPixels(viewer.locator('img.page-image'));
    assert.ok(highlighted > 100, `the word is highlighted on the page: ${highlighted} yellow pixels`);
    assert.equal(await viewer.locator('.viewer-status').textContent(), 'Page 2: the word found is highlighted.');
    await shot('search-viewer-pdf');
    await page.keyboard.press('Escape');
    await page.locator('dialog.viewer').waitFor({ state: 'detached' });

    const notes = expectSpan('notes.txt');
    await page.locator('.search-doc[data-source="notes.txt"] button.hit').first().click();
    const text = page.getByRole('dialog', { name: 'notes.txt' });
    const mark = text.locator('.passage-text mark.passage');
    await mark.waitFor();
    assert.equal(await mark.textContent(), notes.word);
    assert.equal(await text.locator('.viewer-status').textContent(), 'The word found is marked.');
    assert.equal(await text.locator('.passage-text').textContent(), TEXTS['notes.txt']);
    await page.keyboard.press('Escape');
    await text.waitFor({ state: 'detached' });
  });

  test('more hits come by pages, the focus on the first new one, until all are shown', async () => {
    const q = 'warehouse';
    const all = await searchApi(q);
    assert.ok(all.total > 20 && all.total <= 40, `one more page than the first: ${all.total}`);
    await search(q);
    assert.equal(await page.locator('.search-total').textContent(), `${all.total} passages in ${all.documents} documents`);
    assert.equal(await page.locator('button.hit').count(), 20);
    const more = page.getByRole('button', { name: 'Show more' });
    assert.equal(await page.locator('.show-more .muted').textContent(), `20 of ${all.total} passages shown`);
    await more.click();
    await page.locator('button.hit[data-hit="20"]').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.hit), '20');
    assert.equal(await page.locator('button.hit').count(), all.total);
    assert.equal(await more.count(), 0, 'nothing more to show');
    assert.deepEqual(await shownGroups(), expectedGroups(all.hits));
    // The keyboard opens a hit too, and comes back to it when the viewer closes.
    await page.keyboard.press('Enter');
    await page.locator('dialog.viewer').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('dialog.viewer').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.hit), '20');
  });

  test('source: keeps to a folder; markup in a document stays text', async () => {
    await search('source:"pleadings/" recall');
    assert.deepEqual((await shownGroups()).map((g) => g.source).sort(), ['pleadings/answer.txt', 'pleadings/complaint.txt']);
    await search('letter');
    const notes = page.locator('.search-doc[data-source="notes.txt"] .snippet');
    assert.ok((await notes.textContent()).includes('<script>window.__pwned=1</script>'), await notes.textContent());
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('the cases ticked in the list are searched together, each hit naming its case', async () => {
    await page.getByLabel(`Include case ${OTHER} in questions and searches`).check();
    await page.getByLabel(`Include case ${CASE} in questions and searches`).check();
    try {
      assert.equal(await page.locator('.search-heading').textContent(), `Search 2 cases: ${OTHER}, ${CASE}`);
      const reply = await searchApi('Birch', [OTHER, CASE]);
      await search('Birch');
      assert.equal(await page.locator('.search-total').textContent(), `${reply.total} passages in ${reply.documents} documents`);
      assert.deepEqual(await shownGroups(), expectedGroups(reply.hits));
      const memo = page.locator(`.search-doc[data-case="${OTHER}"]`);
      assert.equal(await memo.locator('h4').textContent(), `memo.txt · case ${OTHER}`);
      assert.ok((await page.locator(`.search-doc[data-case="${CASE}"]`).count()) >= 2);
    } finally {
      await page.getByLabel(`Include case ${OTHER} in questions and searches`).uncheck();
      await page.getByLabel(`Include case ${CASE} in questions and searches`).uncheck();
    }
    assert.equal(await page.locator('.search-heading').textContent(), `Search case ${CASE}`);
  });

  test('the search-term report counts each term, shows a term that does not parse in its row, and downloads as CSV', async () => {
    const terms = ['"31 December 2027"', 'warehouse', 'lease AND (notice', '-tiles', '', 'recall'].join('\n');
    const res = await report(terms);
    assert.ok(res.ok(), `search_terms: HTTP ${res.status()}`);
    const want = await res.json();
    const box = page.getByLabel('Terms, one per line');
    await box.fill(terms);
    assert.equal(await page.locator('.term-count').textContent(), '5 terms');
    await page.getByRole('button', { name: 'Run report' }).click();
    const table = page.locator('table.terms');
    await table.waitFor();
    const rows = await table.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [tr.className, ...[...tr.children].map((c) => c.textContent)]));
    const shown = (n) => (n === null ? '—' : n.toLocaleString('en'));
    assert.deepEqual(
      rows,
      want.terms.map((t) => [t.error === null ? '' : 'term-error', t.term, shown(t.documents), shown(t.chunks), shown(t.unique_documents), t.error ?? '']),
    );
    assert.equal(want.terms.filter((t) => t.error !== null).length, 1);
    assert.ok(want.terms.find((t) => t.term === 'lease AND (notice').error.startsWith('at character 11:'));
    assert.deepEqual(await table.locator('thead th').allTextContents(), ['Term', 'Documents', 'Passages', 'Only this term', 'Error']);
    assert.deepEqual((await table.locator('tfoot tr').first().locator('th, td').allTextContents()).slice(0, 2), ['Any term', String(want.documents_hit)]);
    assert.equal(
      await page.locator('.report-status').textContent(),
      `${want.documents_hit} of ${want.documents_total} documents in case ${CASE} found by at least one term; 1 term could not be read.`,
    );
    await shot('search-report');

    const csv = await report(terms, 'text/csv');
    assert.match(csv.headers()['content-type'], /^text\/csv/);
    const downloading = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Download CSV' }).click();
    const download = await downloading;
    assert.equal(download.suggestedFilename(), 'search-terms.csv');
    const saved = readFileSync(await download.path(), 'utf8');
    assert.equal(saved, await csv.text(), 'the file is the service’s CSV of the report shown');
    const lines = saved.split('\r\n').filter((l) => l !== '');
    assert.equal(lines[0], 'Term,Documents,Chunks,Only this term,Error');
    assert.equal(lines.length, 1 + want.terms.length + 1);
    assert.ok(lines.some((l) => l.startsWith("'-tiles,")), 'a cell that a spreadsheet would read as a formula is quoted');
    assert.equal(lines.at(-1), `Any term,${want.documents_hit},,,`);
    await page.locator('.report-status', { hasText: 'Downloaded “search-terms.csv”.' }).waitFor();
  });

  test('every control of the Search tab has a label, and the tab fits a 1024 px screen', async () => {
    assert.deepEqual(await unlabelledControls(), []);
    await page.setViewportSize({ width: 1024, height: 768 });
    await search('warehouse');
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 1024, `the page is ${width} px wide`);
    await shot('search-1024');
    await page.setViewportSize({ width: 1280, height: 900 });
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
  // A new tab of this browser (a session of its own), let in with `key`, on the Ask tab of the keyed case.
  async function tabWithKey(key) {
    const tab = await newTab();
    await tab.goto(`${BASE}/app/#case=keyed`);
    const dialog = tab.getByRole('dialog', { name: 'API key needed' });
    await dialog.getByLabel('API key').fill(key);
    await dialog.getByRole('button', { name: 'Use this key' }).click();
    await tab.locator('.case-head h2', { hasText: 'keyed' }).waitFor();
    await tab.getByRole('tab', { name: 'Ask' }).click();
    return tab;
  }
  const storages = (tab) => tab.evaluate(() => ({ session: JSON.stringify(sessionStorage), local: JSON.stringify(localStorage) }));

  test('questions and answers stay in the session of the tab unless kept on this computer, and go when the key changes', async () => {
    release('answer');
    const question = 'What does the short note of the keyed case say?';
    await page.getByRole('tab', { name: 'Ask' }).click();
    await page.getByLabel('Question', { exact: true }).fill(question);
    await page.getByRole('button', { name: 'Ask', exact: true }).click();
    await page.locator('.qa:not(.live) .qa-question', { hasText: question }).waitFor();
    const keep = page.getByLabel('Keep history on this computer');
    assert.equal(await keep.isChecked(), false);
    let stored = await storages(page);
    assert.ok(stored.session.includes(question) && !stored.local.includes(question), JSON.stringify(stored));

    // The next user of this browser, in a tab of their own, finds no history.
    const next = await tabWithKey(env.API_KEY);
    await next.locator('.history', { hasText: 'No questions asked yet.' }).waitFor();
    await next.close();

    // Kept on this computer, the history is in the local storage and a new tab with the same key shows it.
    await keep.check();
    stored = await storages(page);
    assert.ok(stored.local.includes(question) && !stored.session.includes(question), JSON.stringify(stored));
    const kept = await tabWithKey(env.API_KEY);
    await kept.locator('.qa .qa-question', { hasText: question }).waitFor();
    assert.equal(await kept.getByLabel('Keep history on this computer').isChecked(), true);
    await shot('history-kept', kept);

    // Another key: the history goes, from the page and from both storages.
    await kept.getByRole('button', { name: 'Change API key' }).click();
    const dialog = kept.getByRole('dialog', { name: 'API key needed' });
    await dialog.getByLabel('API key').fill(env.OTHER_API_KEY);
    await dialog.getByRole('button', { name: 'Use this key' }).click();
    await kept.locator('.history', { hasText: 'No questions asked yet.' }).waitFor();
    stored = await storages(kept);
    assert.ok(!stored.local.includes(question) && !stored.session.includes(question), JSON.stringify(stored));
    assert.equal(await kept.evaluate(() => sessionStorage.getItem('verquill.apiKey')), env.OTHER_API_KEY);
    await kept.locator('.case-open[data-case="keyed"] .case-count', { hasText: '1 chunk' }).waitFor();
    await kept.close();
  });

  test('after a cancelled key prompt the page says a key is needed and offers a way to enter one', async () => {
    const tab = await newTab();
    await tab.goto(`${BASE}/app/`);
    const dialog = tab.getByRole('dialog', { name: 'API key needed' });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    const status = tab.locator('.case-list-status');
    await status.filter({ hasText: 'The cases could not be listed: an API key is needed' }).waitFor();
    assert.match(await status.getAttribute('class'), /\bnotice error\b/);
    const enter = tab.getByRole('button', { name: 'Enter API key' });
    assert.ok(await enter.isVisible(), 'the way to enter a key is in sight');
    await shot('key-cancelled', tab);
    await enter.click();
    await dialog.getByLabel('API key').fill(env.API_KEY);
    await dialog.getByRole('button', { name: 'Use this key' }).click();
    await tab.locator('.case-open[data-case="keyed"]').waitFor();
    assert.equal(await status.textContent(), '');
    assert.ok(await tab.getByRole('button', { name: 'Change API key' }).isVisible());
    await tab.close();
  });

  test('no script error, blocked resource or browser dialog in the tabs', () => {
    assert.deepEqual(problems, []);
  });
} else {
  throw new Error(`unknown SCENARIO ${env.SCENARIO}`);
}
