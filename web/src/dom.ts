// Building the page. Every text goes in as a text node, never as markup: documents and the
// model's answers may hold anything, "<script>" included.

type Handler = (event: any) => void;
export type Attrs = Record<string, string | number | boolean | null | undefined | Handler>;
export type Child = Node | string | number | null | undefined | false;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: (Child | Child[])[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (typeof value === 'function') {
      el.addEventListener(name.replace(/^on/, '').toLowerCase(), value);
    } else if (name === 'class') {
      el.className = String(value);
    } else if (value === true) {
      el.setAttribute(name, '');
    } else {
      el.setAttribute(name, String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(el: Element, children: (Child | Child[])[]): void {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces the element's content.
export function fill(el: Element, ...children: (Child | Child[])[]): void {
  el.replaceChildren();
  append(el, children);
}

let nextId = 0;
// A fresh element id, for labels and ARIA references.
export function uid(prefix: string): string {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

// Any JSON value as readable text: the model's figures are not validated, so a count may come
// as a text, a list or an object.
export function show(value: unknown): string {
  if (value === null || value === undefined) return '—';
  if (typeof value === 'number') return Number.isInteger(value) ? value.toLocaleString('en') : String(value);
  if (typeof value === 'string') return value;
  if (typeof value === 'boolean') return value ? 'yes' : 'no';
  if (Array.isArray(value)) return value.map(show).join(', ');
  return JSON.stringify(value);
}

export function asNumber(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' ? Number(value.trim()) : NaN;
  return Number.isFinite(n) ? n : 0;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function formatTime(iso: unknown): string {
  if (typeof iso !== 'string') return show(iso);
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
}

// A progress bar with its label; `set(null)` shows it running without a known fraction.
export function progressBar(label: string): { el: HTMLProgressElement; set: (fraction: number | null) => void } {
  const el = h('progress', { max: 100, 'aria-label': label });
  return {
    el,
    set(fraction) {
      if (fraction === null) el.removeAttribute('value');
      else el.value = Math.max(0, Math.min(100, Math.round(fraction * 100)));
    },
  };
}

// "1 chunk", "3 chunks".
export function count(n: unknown, noun: string): string {
  return `${show(n)} ${n === 1 ? noun : `${noun}s`}`;
}

// The "×" that closes a notice.
export function dismissButton(onDismiss: () => void): HTMLButtonElement {
  return h('button', { type: 'button', class: 'dismiss', 'aria-label': 'Dismiss this notice', title: 'Dismiss', onclick: onDismiss }, '×');
}

// Hands `blob` to the browser as a download named `name`.
export function saveFile(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const link = h('a', { href: url, download: name, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  // The browser has the file once the click is handled; the URL can go a little later.
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
