// What the panels share: the cases known to the page, the open case, the cases chosen for
// questions and searches, and the notices line.
export interface CaseInfo {
  id: string;
  chunks: number;
  // Opened in this page but not yet in the index: a case comes into being with its first chunks.
  isNew?: boolean;
}

export type Tab = 'documents' | 'ask' | 'search' | 'pii';

export interface Workspace {
  cases(): CaseInfo[];
  refreshCases(): Promise<void>;
  openCase(id: string, tab?: Tab): void;
  currentCase(): string | null;
  // The cases a question or a search goes to: those ticked in the list, else the open case.
  questionScope(): string[];
  // Opens the case's document list with `source` shown.
  showSource(source: string, caseIds: string[]): Promise<void>;
  notify(text: string, kind?: 'error' | 'info'): void;
}

// "case a", "2 cases: a, b".
export function casesText(cases: string[]): string {
  return cases.length === 1 ? `case ${cases[0]}` : `${cases.length} cases: ${cases.join(', ')}`;
}
