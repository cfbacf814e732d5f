// Modal dialogs: the confirmation before anything is deleted, and the API key prompt. Both are
// native <dialog> elements, so focus stays inside and Escape cancels.
import { h } from './dom';

// Resolves true when the user confirms; the cancel button has the focus first.
export function confirmAction(title: string, message: string, confirmLabel: string): Promise<boolean> {
  return new Promise((resolve) => {
    const cancel = h('button', { type: 'button', class: 'secondary' }, 'Cancel');
    const ok = h('button', { type: 'submit', class: 'danger', value: 'ok' }, confirmLabel);
    const titleId = `confirm-title-${Date.now()}`;
    const dialog = h(
      'dialog',
      { class: 'confirm', 'aria-labelledby': titleId },
      h(
        'form',
        { method: 'dialog' },
        h('h2', { id: titleId }, title),
        h('p', {}, message),
        h('div', { class: 'actions' }, cancel, ok),
      ),
    );
    cancel.addEventListener('click', () => dialog.close('cancel'));
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(dialog.returnValue === 'ok');
    });
    document.body.append(dialog);
    dialog.showModal();
    cancel.focus();
  });
}

// Asks for the service's API key; resolves to the key, or null when the user cancels.
export function askApiKey(refused: boolean): Promise<string | null> {
  return new Promise((resolve) => {
    const input = h('input', {
      id: 'api-key-input',
      type: 'password',
      autocomplete: 'off',
      required: true,
      spellcheck: 'false',
    });
    const cancel = h('button', { type: 'button', class: 'secondary' }, 'Cancel');
    const dialog = h(
      'dialog',
      { class: 'key-dialog', 'aria-labelledby': 'api-key-title' },
      h(
        'form',
        { method: 'dialog' },
        h('h2', { id: 'api-key-title' }, 'API key needed'),
        h(
          'p',
          {},
          refused
            ? 'The service refused the key. Enter another key.'
            : 'This service asks for an API key. Ask your administrator for one; it is kept only until this browser tab closes.',
        ),
        h('label', { for: 'api-key-input' }, 'API key'),
        input,
        h('div', { class: 'actions' }, cancel, h('button', { type: 'submit', value: 'ok' }, 'Use this key')),
      ),
    );
    cancel.addEventListener('click', () => dialog.close('cancel'));
    dialog.addEventListener('close', () => {
      dialog.remove();
      const key = input.value.trim();
      resolve(dialog.returnValue === 'ok' && key ? key : null);
    });
    document.body.append(dialog);
    dialog.showModal();
    input.focus();
  });
}
