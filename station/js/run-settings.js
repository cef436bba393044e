// The run settings of this browser, set on the engineer's screen: the BLE endpoint each
// node looks for and the time a node has to answer one request.
const KEY = 'kelpo-station-run-settings';

export const RUN_DEFAULTS = Object.freeze({ bleAddress: 'C2:B6:48:17:48:A8', timeoutMs: 5000 });

export function runSettings(storage = localStorage) {
  let saved = {};
  try {
    saved = JSON.parse(storage.getItem(KEY) ?? '{}') ?? {};
  } catch {
    saved = {};
  }
  const timeoutMs =
    Number.isInteger(saved.timeoutMs) && saved.timeoutMs >= 100 ? saved.timeoutMs : RUN_DEFAULTS.timeoutMs;
  const bleAddress =
    typeof saved.bleAddress === 'string' && saved.bleAddress !== '' ? saved.bleAddress : RUN_DEFAULTS.bleAddress;
  return { bleAddress, timeoutMs };
}

export function saveRunSettings(settings, storage = localStorage) {
  storage.setItem(KEY, JSON.stringify(settings));
}
