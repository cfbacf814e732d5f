// Calls to the service. Errors carry the service's `detail`. When the service answers 401 the
// page asks for an API key once (shared by all requests waiting for it), keeps it for the
// browser session and sends it as a Bearer token.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly detail: string,
  ) {
    super(detail);
  }
  // The route is not on this service (an older build): 404 "Not Found" from the router, or 405.
  get routeMissing(): boolean {
    return this.status === 405 || (this.status === 404 && this.detail === 'Not Found');
  }
}

// An error as the page shows it: the service's detail, with the status when there is one.
export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.status ? `${e.detail} (HTTP ${e.status})` : e.detail;
  return e instanceof Error ? e.message : String(e);
}

const KEY_STORAGE = 'verquill.apiKey';
let apiKey: string | null = sessionStorage.getItem(KEY_STORAGE);
let askKey: (refused: boolean) => Promise<string | null> = async () => null;
let pendingKey: Promise<string | null> | null = null;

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
    apiKey = key;
    sessionStorage.setItem(KEY_STORAGE, key);
    return true;
  }
  return apiKey !== usedKey;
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
  return `${status} ${statusText}`.trim();
}

function parse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const NO_KEY = 'An API key is needed for this service.';

export async function request<T>(method: 'GET' | 'POST', path: string, body?: FormData): Promise<T> {
  for (;;) {
    const usedKey = apiKey;
    let res: Response;
    try {
      res = await fetch(path, { method, headers: authHeaders(), body, cache: 'no-store' });
    } catch (e) {
      throw new ApiError(0, `The service cannot be reached (${(e as Error).message}).`);
    }
    const data = parse(await res.text());
    if (res.status === 401) {
      if (await obtainKey(usedKey)) continue;
      throw new ApiError(401, NO_KEY);
    }
    if (!res.ok) throw new ApiError(res.status, detailOf(data, res.status, res.statusText));
    return data as T;
  }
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
          reject(new ApiError(0, 'The upload was cut off: the service cannot be reached, or it refused a file over its size limit.'));
        xhr.send(body);
      },
    );
    const data = parse(text);
    if (status === 401) {
      onProgress(0);
      if (await obtainKey(usedKey)) continue;
      throw new ApiError(401, NO_KEY);
    }
    if (status < 200 || status >= 300) throw new ApiError(status, detailOf(data, status, statusText));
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
    if (job.status === 'error') throw new ApiError(500, job.error ?? 'The job failed.');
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
