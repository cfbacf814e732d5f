// The web application's pure parts, in node without a browser: the reading of server-sent
// events (split anywhere between reads), the layout of a cited answer into its sentences and
// markers, the groundedness line, and the file name of a download. The TypeScript sources are
// bundled on the spot with the esbuild that the web build installs (ESBUILD names it, SOURCES
// the sources' folder); the page's storage is stubbed, as node has none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

class MemoryStorage {
  #items = new Map();
  getItem(k) {
    return this.#items.has(k) ? this.#items.get(k) : null;
  }
  setItem(k, v) {
    this.#items.set(k, String(v));
  }
  removeItem(k) {
    this.#items.delete(k);
  }
}
globalThis.sessionStorage = new MemoryStorage();
globalThis.localStorage = new MemoryStorage();

const esbuild = await import(pathToFileURL(join(process.env.ESBUILD, 'lib/main.js')).href);
const bundled = await esbuild.build({
  stdin: {
    contents: `export { EventStreamParser } from './api'; export { pieces, markerRuns, groundednessText, whereText } from './citations'; export { downloadName } from './viewer';`,
    resolveDir: process.env.SOURCES,
    loader: 'ts',
  },
  bundle: true,
  format: 'esm',
  platform: 'neutral',
  write: false,
  logLevel: 'silent',
});
const { EventStreamParser, pieces, markerRuns, groundednessText, whereText, downloadName } = await import(
  `data:text/javascript;base64,${Buffer.from(bundled.outputFiles[0].text).toString('base64')}`
);

// Every way of cutting `text` into two or three pieces, and one character at a time.
function* splits(text) {
  yield [text];
  yield [...text];
  for (let i = 0; i <= text.length; i++) {
    yield [text.slice(0, i), text.slice(i)];
    for (let j = i; j <= text.length; j += 7) yield [text.slice(0, i), text.slice(i, j), text.slice(j)];
  }
}

const events = (pieces) => {
  const parser = new EventStreamParser();
  return pieces.flatMap((p) => parser.push(p));
};

test('server-sent events come out whole and in order, however the stream is cut', () => {
  const cases = [
    {
      what: 'line feeds',
      stream: 'event: token\ndata: {"text":"The "}\n\nevent: token\ndata: {"text":"lease"}\n\nevent: done\ndata: {}\n\n',
      want: [
        { event: 'token', data: '{"text":"The "}' },
        { event: 'token', data: '{"text":"lease"}' },
        { event: 'done', data: '{}' },
      ],
    },
    {
      what: 'CR LF and lone CR line ends, a comment, a field without value, an unknown field',
      stream: ': keep-alive\r\nevent: token\r\nid: 7\r\ndata: {"text":"a"}\r\n\r\nevent:citations\rdata:{"n":1}\r\rdata\r\r',
      want: [
        { event: 'token', data: '{"text":"a"}' },
        { event: 'citations', data: '{"n":1}' },
        { event: 'message', data: '' },
      ],
    },
    {
      what: 'several data lines, one space after the colon taken away and no more',
      stream: 'event: error\ndata: first\ndata:  second\n\n',
      want: [{ event: 'error', data: 'first\n second' }],
    },
    {
      what: 'an event without data is none; an unfinished one at the end is dropped',
      stream: 'event: token\n\nevent: done\ndata: {}\n\nevent: token\ndata: {"text":"cut"}\n',
      want: [{ event: 'done', data: '{}' }],
    },
    {
      what: 'text beyond ASCII',
      stream: 'event: token\ndata: {"text":"Ελληνικά — “quoted” 😀"}\n\n',
      want: [{ event: 'token', data: '{"text":"Ελληνικά — “quoted” 😀"}' }],
    },
  ];
  for (const { what, stream, want } of cases) {
    for (const cut of splits(stream)) assert.deepEqual(events(cut), want, `${what}: ${JSON.stringify(cut)}`);
  }
});

test('an answer is laid out in its sentences, keeping what lies between them', () => {
  const s = (text, supported = true) => ({ text, citations: [], supported });
  const cases = [
    {
      what: 'sentences with the answer’s own line breaks between them',
      answer: 'The lease ends in 2025 [1].\n\nRent is paid monthly [2].',
      sentences: [s('The lease ends in 2025 [1].'), s('Rent is paid monthly [2].', false)],
      want: [
        ['The lease ends in 2025 [1].', 0],
        ['\n\n', null],
        ['Rent is paid monthly [2].', 1],
      ],
    },
    {
      what: 'a sentence given with white space around it, text before and after the sentences',
      answer: 'Intro: The term is five years [1]. (end)',
      sentences: [s('  The term is five years [1]. ')],
      want: [
        ['Intro: ', null],
        ['The term is five years [1].', 0],
        [' (end)', null],
      ],
    },
    {
      what: 'the same sentence twice is found twice, in order',
      answer: 'Yes [1]. Yes [1].',
      sentences: [s('Yes [1].'), s('Yes [1].')],
      want: [
        ['Yes [1].', 0],
        [' ', null],
        ['Yes [1].', 1],
      ],
    },
    {
      what: 'a sentence not in the answer as written: the sentences alone',
      answer: 'The  lease\nends [1].',
      sentences: [s('The lease ends [1].'), s('')],
      want: [['The lease ends [1].', 0]],
    },
    { what: 'no sentences: the answer as it is', answer: 'I cannot tell.', sentences: [], want: [['I cannot tell.', null]] },
  ];
  for (const { what, answer, sentences, want } of cases) {
    const got = pieces(answer, sentences).map((p) => [p.text, p.sentence === null ? null : sentences.indexOf(p.sentence)]);
    assert.deepEqual(got, want, what);
  }
});

test('markers are found in every written form, and only those', () => {
  const cases = [
    ['ends [1].', ['ends ', { marker: '[1]', numbers: [1] }, '.']],
    ['paid [2][3]', ['paid ', { marker: '[2]', numbers: [2] }, { marker: '[3]', numbers: [3] }]],
    ['both [1, 3] and [2,4]', ['both ', { marker: '[1, 3]', numbers: [1, 3] }, ' and ', { marker: '[2,4]', numbers: [2, 4] }]],
    ['[12] first', [{ marker: '[12]', numbers: [12] }, ' first']],
    ['no markers: [a], [1a], [ 1], [], [1,]', ['no markers: [a], [1a], [ 1], [], [1,]']],
    ['<img src=x onerror=alert(1)> [1]', ['<img src=x onerror=alert(1)> ', { marker: '[1]', numbers: [1] }]],
  ];
  for (const [text, want] of cases) assert.deepEqual(markerRuns(text), want, text);
});

test('the groundedness line and where a citation points', () => {
  const s = (supported) => ({ text: 'x', citations: [], supported });
  assert.equal(groundednessText([s(true), s(true), s(true), s(false)], 0.75), '3 of 4 sentences supported (75 %)');
  assert.equal(groundednessText([s(false)], 0), '0 of 1 sentence supported (0 %)');
  assert.equal(groundednessText([s(true), s(false), s(false)], 1 / 3), '1 of 3 sentences supported (33 %)');
  assert.equal(groundednessText([s(true), s(false)], NaN), '1 of 2 sentences supported (50 %)', 'a kept answer without the figure');
  const c = { n: 1, case_id: 'c', source: 'lease.pdf', page: 2, char_start: 1, char_end: 5, quote: 'q', verified: true };
  assert.equal(whereText(c), 'lease.pdf, page 2');
  assert.equal(whereText({ ...c, page: null }), 'lease.pdf');
});

test('a download is named as the service says, else after the source', () => {
  const cases = [
    ['attachment; filename="lease.pdf"', 'x/y.pdf', 'lease.pdf'],
    ["attachment; filename=\"plain.pdf\"; filename*=UTF-8''%C3%A9t%C3%A9%20v2.pdf", 'x', 'été v2.pdf'],
    ['attachment; filename=bare.txt', 'x', 'bare.txt'],
    ['attachment; filename="say \\"hi\\".txt"', 'x', 'say "hi".txt'],
    ['attachment', 'letters/2024/reply.docx', 'reply.docx'],
    [null, 'memo.txt', 'memo.txt'],
    ["attachment; filename*=UTF-8''%E0%A4%A", 'a/b.txt', 'b.txt'],
  ];
  for (const [disposition, source, want] of cases) assert.equal(downloadName(disposition, source), want, String(disposition));
});
