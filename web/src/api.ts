// Calls to the service. Errors carry the service's `detail`. When the service answers 401 the
// page asks for an API key once (shared by all requests waiting for it), keeps it for the
// browser session and sends it as a Bearer token. `keyEvents` tells the page when the key
// changes ("change") and when a request went without one ("needed").

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly detail: string,
    // The refusal's JSON as the service sent it (null without one), for the fields beside
    // `detail` that some routes add (the search's `position`).
    readonly body: unknown = null,
  ) {
    super(detail);
  }
  // The route is not on this service (an older build): 404 "Not Found" from the router, or 405.
  get routeMissing(): boolean {
    return this.status === 405 || (this.status === 404 && this.detail === 'Not Found');
  }
}

// An error as the page shows it: the service's detail, in its words (no status codes).
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// "`what`: `why`." as one sentence.
export function failed(what: string, e: unknown): string {
  const why = errorText(e);
  return `${what}: ${why}${/[.!?…]$/.test(why) ? '' : '.'}`;
}

const KEY_STORAGE = 'verquill.apiKey';
let apiKey: string | null = sessionStorage.getItem(KEY_STORAGE);
let askKey: (refused: boolean) => Promise<string | null> = async () => null;
let pendingKey: Promise<string | null> | null = null;
let keyNeeded = false;
export const keyEvents = new EventTarget();

export const hasKey = (): boolean => apiKey !== null;
// The service asked for a key that the page does not have (the prompt was cancelled).
export const needsKey = (): boolean => keyNeeded && apiKey === null;

// A short fingerprint of the key in use ('' without one), to tell whose history is kept; the
// key itself is never stored outside the session.
export function keyFingerprint(): string {
  if (apiKey === null) return '';
  let hash = 0x811c9dc5;
  for (let i = 0; i < apiKey.length; i++) hash = Math.imul(hash ^ apiKey.charCodeAt(i), 0x01000193);
  return (hash >>> 0).toString(36);
}

function useKey(key: string): void {
  const changed = key !== apiKey;
  apiKey = key;
  keyNeeded = false;
  sessionStorage.setItem(KEY_STORAGE, key);
  if (changed) keyEvents.dispatchEvent(new Event('change'));
}

// Asks for a key now (the "Enter API key" button); true when the user gave one.
export async function enterKey(): Promise<boolean> {
  const key = await (pendingKey ?? askKey(false));
  if (key) useKey(key);
  return Boolean(key);
}

// How the page asks for a key: resolves to the key, or null when the user declines.
export function setKeyPrompt(prompt: (refused: boolean) => Promise<string | null>): void {
  askKey = prompt;
}

function authHeaders(): Record<string, string> {
  return apiKey ? { Authorization: `Bearer ${apiKey}` } : {};
}

// After a 401 for a request sent with `usedKey`: true when there is a key to try (again).
async function obtainKey(usedKey: string | null): Promise<boolean> {
  if (apiKey !== usedKey) return true; // another request got a key meanwhile
  if (!pendingKey) {
    pendingKey = askKey(usedKey !== null).finally(() => {
      pendingKey = null;
    });
  }
  const key = await pendingKey;
  if (key) {
    useKey(key);
    return true;
  }
  if (apiKey !== usedKey) return true;
  keyNeeded = true;
  keyEvents.dispatchEvent(new Event('needed'));
  return false;
}

function detailOf(body: unknown, status: number, statusText: string): string {
  if (body && typeof body === 'object' && 'detail' in body) {
    const detail = (body as { detail: unknown }).detail;
    if (typeof detail === 'string') return detail;
    if (Array.isArray(detail)) {
      return detail
        .map((d) => (d && typeof d === 'object' && 'msg' in d ? String((d as { msg: unknown }).msg) : JSON.stringify(d)))
        .join('; ');
    }
    return JSON.stringify(detail);
  }
  return plainStatus(status, statusText);
}

// A failure that came without the service's detail (a proxy's page, a crash), in words.
function plainStatus(status: number, statusText: string): string {
  if (status === 413) return 'the file is larger than the service accepts';
  if (status === 404) return 'the service does not know this address';
  if (status === 502 || status === 503 || status === 504) return 'the service is not available just now; try again in a moment';
  if (status >= 500) return 'the service ran into an internal error';
  return statusText ? `the service refused the request (${statusText.toLowerCase()})` : 'the service refused the request';
}

function parse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const NO_KEY = 'an API key is needed (use “Enter API key” at the top of the page)';
const UNREACHABLE = 'the service could not be reached; check the connection and try again';

// Sends a request with the key, asking for one on a 401, and gives back the service's reply when
// it succeeded; a refusal becomes an ApiError with the service's detail.
async function send(method: 'GET' | 'POST', path: string, body?: FormData, headers: Record<string, string> = {}, signal?: AbortSignal): Promise<Response> {
  for (;;) {
    const usedKey = apiKey;
    let res: Response;
    try {
      res = await fetch(path, { method, headers: { ...headers, ...authHeaders() }, body, cache: 'no-store', signal });
    } catch (e) {
      if (signal?.aborted) throw e;
      throw new ApiError(0, UNREACHABLE);
    }
    if (res.status === 401) {
      await res.body?.cancel();
      if (await obtainKey(usedKey)) continue;
      throw new ApiError(401, NO_KEY);
    }
    if (!res.ok) {
      const refusal = parse(await res.text());
      throw new ApiError(res.status, detailOf(refusal, res.status, res.statusText), refusal);
    }
    return res;
  }
}

export async function request<T>(method: 'GET' | 'POST', path: string, body?: FormData): Promise<T> {
  const res = await send(method, path, body);
  return parse(await res.text()) as T;
}

// A file from the service (a page image, an original document) with the reply's headers.
export async function getBlob(path: string, query: Record<string, string | string[]> = {}): Promise<{ blob: Blob; headers: Headers }> {
  const res = await send('GET', withQuery(path, query));
  return { blob: await res.blob(), headers: res.headers };
}

// A file that the service makes from a form (a report as CSV): POST with `accept` as Accept.
export async function postForBlob(path: string, body: FormData, accept: string): Promise<{ blob: Blob; headers: Headers }> {
  const res = await send('POST', path, body, { Accept: accept });
  return { blob: await res.blob(), headers: res.headers };
}

export interface ServerEvent {
  event: string;
  data: string;
}

// Reads a text/event-stream as it arrives: complete events come out of `push`, in order, each
// once the blank line that ends it is in (an unfinished one at the end of the stream is
// dropped). Lines may end in LF, CR LF or CR, split anywhere between pieces; comments (":")
// and fields other than event and data are ignored; several data lines make one data joined
// by line feeds.
export class EventStreamParser {
  private buffer = '';
  private event = '';
  private data: string[] = [];
  private pendingCr = false;

  push(text: string): ServerEvent[] {
    const out: ServerEvent[] = [];
    if (text === '') return out;
    let chunk = text;
    // A CR at the end of the last piece may be the first half of a CR LF.
    if (this.pendingCr && chunk.startsWith('\n')) chunk = chunk.slice(1);
    this.pendingCr = chunk.endsWith('\r');
    this.buffer += chunk;
    for (;;) {
      const end = this.buffer.search(/\r\n|\r|\n/);
      if (end < 0) break;
      const line = this.buffer.slice(0, end);
      const breakLength = this.buffer.startsWith('\r\n', end) ? 2 : 1;
      if (this.buffer[end] === '\r' && end + 1 === this.buffer.length) {
        // A CR that ends the text read so far: the line ends here whatever follows.
        this.buffer = '';
      } else {
        this.buffer = this.buffer.slice(end + breakLength);
      }
      this.line(line, out);
    }
    return out;
  }

  private line(line: string, out: ServerEvent[]): void {
    if (line === '') {
      if (this.data.length > 0) out.push({ event: this.event || 'message', data: this.data.join('\n') });
      this.event = '';
      this.data = [];
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.event = value;
    else if (field === 'data') this.data.push(value);
  }
}

// GET of a route that answers with server-sent events: `onEvent` gets each event as it comes.
// A service that answers with JSON instead (no stream) gives its reply as the resolved value;
// a streamed reply resolves to undefined once the stream has ended.
export async function getEvents(path: string, query: Record<string, string | string[]>, onEvent: (event: ServerEvent) => void, signal?: AbortSignal): Promise<unknown> {
  const res = await send('GET', withQuery(path, query), undefined, { Accept: 'text/event-stream' }, signal);
  if (!(res.headers.get('Content-Type') ?? '').includes('text/event-stream') || !res.body) return parse(await res.text());
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  const parser = new EventStreamParser();
  try {
    for (;;) {
      let read: ReadableStreamReadResult<string>;
      try {
        read = await reader.read();
      } catch (e) {
        if (signal?.aborted) throw e;
        throw new ApiError(0, 'the connection to the service was cut off before the answer was complete');
      }
      if (read.done) break;
      for (const event of parser.push(read.value)) onEvent(event);
    }
  } finally {
    // Ends the transfer when the reading stopped early (a no-op after the end).
    reader.cancel().catch(() => undefined);
  }
  return undefined;
}

export const get = <T>(path: string, query: Record<string, string | string[]> = {}): Promise<T> =>
  request<T>('GET', withQuery(path, query));

export function withQuery(path: string, query: Record<string, string | string[]>): string {
  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(query)) {
    for (const v of Array.isArray(value) ? value : [value]) params.append(name, v);
  }
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

export function form(fields: Record<string, string | Blob>, fileName?: string): FormData {
  const data = new FormData();
  for (const [name, value] of Object.entries(fields)) {
    if (typeof value === 'string') data.append(name, value);
    else data.append(name, value, fileName ?? (value instanceof File ? value.name : 'file'));
  }
  return data;
}

// POST of a form with upload progress (fetch reports none): `onProgress` gets the fraction sent.
export async function upload<T>(path: string, body: FormData, onProgress: (fraction: number) => void): Promise<T> {
  for (;;) {
    const usedKey = apiKey;
    const { status, statusText, text } = await new Promise<{ status: number; statusText: string; text: string }>(
      (resolve, reject) => {
        const xhr = new XMLHttpRequest();
        xhr.open('POST', path);
        for (const [k, v] of Object.entries(authHeaders())) xhr.setRequestHeader(k, v);
        xhr.upload.onprogress = (e) => {
          if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
        };
        xhr.upload.onload = () => onProgress(1);
        xhr.onload = () => resolve({ status: xhr.status, statusText: xhr.statusText, text: xhr.responseText });
        xhr.onerror = () =>
          reject(new ApiError(0, 'the upload was cut off: the service could not be reached, or it refused a file over its size limit'));
        xhr.send(body);
      },
    );
    const data = parse(text);
    if (status === 401) {
      onProgress(0);
      if (await obtainKey(usedKey)) continue;
      throw new ApiError(401, NO_KEY);
    }
    if (status < 200 || status >= 300) throw new ApiError(status, detailOf(data, status, statusText), data);
    return data as T;
  }
}

export interface JobStatus<R> {
  status: 'pending' | 'done' | 'error';
  progress: string | null;
  result: R | null;
  error: string | null;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Polls a background job until it ends; `onProgress` gets each progress text while it runs.
export async function pollJob<R>(statusPath: string, jobId: string, onProgress: (text: string | null) => void): Promise<R> {
  for (let poll = 0; ; poll++) {
    const job = await get<JobStatus<R>>(statusPath, { job_id: jobId });
    if (job.status === 'done') {
      onProgress(job.progress);
      return job.result as R;
    }
    if (job.status === 'error') throw new ApiError(500, job.error ?? 'the job failed');
    onProgress(job.progress);
    await sleep(poll < 10 ? 300 : 800);
  }
}

// The fraction done that a job's progress text tells ("Profiled 2/5 documents…", "Analyzing
// batch 2 of 4…", "Indexed 3/10 documents, 40 chunks…"), or null when it tells none.
export function progressFraction(text: string | null): number | null {
  if (!text) return null;
  const ratio = /(\d+)\s*\/\s*(\d+)/.exec(text) ?? /batch (\d+) of (\d+)/i.exec(text);
  if (ratio) {
    const [done, total] = [Number(ratio[1]), Number(ratio[2])];
    if (total > 0) return /batch/i.test(text) ? (done - 0.5) / total : done / total;
  }
  if (/consolidat/i.test(text)) return 0.95;
  return null;
}
