// The web application's pure parts, in node without a browser: the reading of server-sent
// events (split anywhere between reads), the layout of a cited answer into its sentences and
// markers, the groundedness line, the file name of a download, and the search's snippets,
// grouping, viewer targets and marking of a refused query's character. The TypeScript sources are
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
    contents: [
      `export { ApiError, EventStreamParser } from './api';`,
      `export { pieces, markerRuns, groundednessText, whereText } from './citations';`,
      `export { downloadName } from './viewer';`,
      `export { snippetRuns, hitTarget, groupHits, totalText, errorMark, errorPosition, reportTerms } from './search';`,
    ].join('\n'),
    resolveDir: process.env.SOURCES,
    loader: 'ts',
  },
  bundle: true,
  format: 'esm',
  platform: 'neutral',
  write: false,
  logLevel: 'silent',
});
const bundle = await import(`data:text/javascript;base64,${Buffer.from(bundled.outputFiles[0].text).toString('base64')}`);
const { ApiError, EventStreamParser, pieces, markerRuns, groundednessText, whereText, downloadName } = bundle;
const { snippetRuns, hitTarget, groupHits, totalText, errorMark, errorPosition, reportTerms } = bundle;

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

test('a snippet is cut at its highlights, counted in code points, overlaps joined and strays clipped', () => {
  const runs = (text, highlights) => snippetRuns({ text, start: 0, highlights }).map((r) => [r.text, r.mark]);
  const hl = (start, end) => ({ start, end });
  // 'Ünïcode', precomposed, and an emoji of two UTF-16 units before the word.
  const accented = '\u{1F600} \u00dcn\u00efcode lease';
  const cases = [
    {
      what: 'two words of plain text',
      text: 'The lease ends in 2027.',
      highlights: [hl(4, 9), hl(10, 14)],
      want: [['The ', false], ['lease', true], [' ', false], ['ends', true], [' in 2027.', false]],
    },
    {
      what: 'a character of two UTF-16 units before the word counts once',
      text: accented,
      highlights: [hl(10, 15)],
      want: [['\u{1F600} \u00dcn\u00efcode ', false], ['lease', true]],
    },
    {
      what: 'a decomposed accent is a code point of its own',
      text: 'cafe\u0301 bar',
      highlights: [hl(0, 5), hl(6, 9)],
      want: [['cafe\u0301', true], [' ', false], ['bar', true]],
    },
    {
      what: 'highlights out of order, two overlapping, two touching',
      text: 'abcdefghijkl',
      highlights: [hl(6, 8), hl(0, 3), hl(2, 5), hl(8, 10)],
      want: [['abcde', true], ['f', false], ['ghij', true], ['kl', false]],
    },
    {
      what: 'empty, reversed, negative, past the end',
      text: 'short text',
      highlights: [hl(2, 2), hl(5, 3), hl(-4, 2), hl(6, 99), hl(20, 30)],
      want: [['sh', true], ['ort ', false], ['text', true]],
    },
    { what: 'no highlights', text: 'nothing marked', highlights: [], want: [['nothing marked', false]] },
    { what: 'no text', text: '', highlights: [hl(0, 3)], want: [] },
  ];
  for (const { what, text, highlights, want } of cases) assert.deepEqual(runs(text, highlights), want, what);
});

test('a hit opens the viewer at its first matched word, else at its chunk, else without a span', () => {
  const hit = (fields) => ({
    case_id: 'c',
    source: 'pleadings/x.pdf',
    page: 3,
    char_start: 1200,
    char_end: 2210,
    score: 7.25,
    snippet: { text: 'x', start: 35, highlights: [{ start: 12, end: 19 }, { start: 40, end: 45 }] },
    ...fields,
  });
  const span = (h) => {
    const t = hitTarget(h);
    return [t.case_id, t.source, t.page, t.char_start, t.char_end, t.what];
  };
  const word = 'the word found';
  const passage = 'the passage found';
  const cases = [
    { what: 'the chunk’s start, the snippet’s start, the word’s', hit: hit({}), want: ['c', 'pleadings/x.pdf', 3, 1247, 1254, word] },
    {
      what: 'the first word in the text, whatever the order of the highlights',
      hit: hit({ snippet: { text: 'x', start: 0, highlights: [{ start: 40, end: 45 }, { start: 2, end: 6 }] } }),
      want: ['c', 'pleadings/x.pdf', 3, 1202, 1206, word],
    },
    { what: 'no word marked: the chunk', hit: hit({ snippet: { text: 'x', start: 0, highlights: [] } }), want: ['c', 'pleadings/x.pdf', 3, 1200, 2210, passage] },
    { what: 'a chunk stored without its span', hit: hit({ char_start: null, char_end: null, page: null }), want: ['c', 'pleadings/x.pdf', null, null, null, passage] },
  ];
  for (const { what, hit: h, want } of cases) assert.deepEqual(span(h), want, what);
});

test('hits are grouped by document of each case, in the order of their best hit', () => {
  const hit = (case_id, source, score) => ({ case_id, source, score, page: null, char_start: null, char_end: null, snippet: { text: '', start: 0, highlights: [] } });
  const hits = [hit('a', 'x.txt', 9), hit('a', 'y.txt', 8), hit('b', 'x.txt', 7), hit('a', 'x.txt', 6), hit('b', 'x.txt', 5), hit('a', 'y.txt', 1)];
  const groups = groupHits(hits).map((g) => [g.case_id, g.source, g.hits.map((h) => h.score)]);
  assert.deepEqual(groups, [
    ['a', 'x.txt', [9, 6]],
    ['a', 'y.txt', [8, 1]],
    ['b', 'x.txt', [7, 5]],
  ]);
  assert.deepEqual(groupHits([]), []);
});

test('the total of a search in words', () => {
  const cases = [
    [12, 5, '12 passages in 5 documents'],
    [1, 1, '1 passage in 1 document'],
    [3, 1, '3 passages in 1 document'],
    [1234, 2, '1,234 passages in 2 documents'],
    [0, 0, 'No passage matches'],
  ];
  for (const [total, documents, want] of cases) assert.equal(totalText(total, documents), want);
});

test('a refused query has the character it names marked, counted in code points from 1', () => {
  const cases = [
    { what: 'the ( at character 5', query: 'bad (', position: 5, want: [4, 5] },
    { what: 'the first character', query: '(a', position: 1, want: [0, 1] },
    { what: 'past the end: where something is missing', query: 'a AND', position: 6, want: [5, 5] },
    { what: 'far past the end', query: 'a AND', position: 60, want: [5, 5] },
    { what: 'the whole query', query: 'x y', position: 0, want: [0, 3] },
    { what: 'the whole of an empty query', query: '', position: 0, want: [0, 0] },
    { what: 'after a character of two UTF-16 units', query: '\u{1F600} (x', position: 3, want: [3, 4] },
    { what: 'that character itself, whole', query: '\u{1F600}x', position: 1, want: [0, 2] },
    { what: 'a position that is no count', query: 'ab', position: 1.5, want: [0, 2] },
  ];
  for (const { what, query, position, want } of cases) {
    const { start, end } = errorMark(query, position);
    assert.deepEqual([start, end], want, what);
  }
});

test('the position of a refusal is read from a 422 that gives one, and only from it', () => {
  const cases = [
    { what: 'a refused query', error: new ApiError(422, 'at character 7: x', { detail: 'at character 7: x', position: 7 }), want: 7 },
    { what: 'the whole query', error: new ApiError(422, 'empty', { detail: 'empty', position: 0 }), want: 0 },
    { what: 'a 422 without a position (a missing parameter)', error: new ApiError(422, 'q is required', { detail: 'q is required' }), want: null },
    { what: 'another status', error: new ApiError(500, 'boom', { detail: 'boom', position: 3 }), want: null },
    { what: 'a position that is no count', error: new ApiError(422, 'x', { position: '7' }), want: null },
    { what: 'a negative position', error: new ApiError(422, 'x', { position: -1 }), want: null },
    { what: 'no body', error: new ApiError(422, 'x'), want: null },
    { what: 'not a refusal of the service', error: new Error('x'), want: null },
  ];
  for (const { what, error, want } of cases) assert.equal(errorPosition(error), want, what);
});

test('the terms of a report are its lines that are not blank', () => {
  assert.deepEqual(reportTerms('acme w/5 recall\n\n   \r\n"notice of default"\r\nindemnif*\r\t\n'), ['acme w/5 recall', '"notice of default"', 'indemnif*']);
  assert.deepEqual(reportTerms(''), []);
});
