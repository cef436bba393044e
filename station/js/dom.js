// The few DOM helpers every module of the page uses.
export { el } from './server.js';

export const $ = (sel, root = document) => root.querySelector(sel);

// Says the text to screen readers through the page's live region; emptied first, so the
// same words twice are announced twice.
export function announce(text) {
  const a = $('#announcer');
  a.textContent = '';
  setTimeout(() => {
    a.textContent = text;
  }, 50);
}

export function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function stamp() {
  return new Date().toISOString().replace(/[:.]/g, '-');
}
