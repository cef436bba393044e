// Scan routing: a scanned serial number, checked, goes to a node, after asking when the
// unit passed before.
import { askPassedBefore } from './dialogs.js';
import { $ } from './dom.js';
import { getJson, query } from './server.js';

// What became of the last scan; an error (the default) is shown in red, news in plain text.
export function scanMessage(text, kind = 'error') {
  $('#scan-message').textContent = text;
  $('#scan-message').dataset.kind = kind;
}

// The node a scanned unit goes on: the one chosen, else the first that is not running and
// holds no unit yet, else the first that is not running.
function nodeForScan(nodes) {
  const chosen = $('#scan-node').value;
  if (chosen) return nodes.find((n) => n.address === chosen) ?? null;
  return nodes.find((n) => n.state === 'idle') ?? nodes.find((n) => n.state !== 'running') ?? null;
}

async function passedBefore(serial) {
  try {
    const r = await getJson(`api/records${query({ serial, verdict: 'PASS', limit: 1 })}`);
    return r.total > 0 ? r.records[0] : null;
  } catch {
    return null; // the server cannot say: the record of this run will
  }
}

// app gives { nodes, shiftSet(), start(node, serial) }.
export async function scan(app, text) {
  const serial = text.trim();
  if (!app.shiftSet()) return scanMessage('Start the shift first: station, operator and work order.');
  if (serial === '') return scanMessage("Scan or type the unit's serial number.");
  if (!/^[\x21-\x7e]{1,64}$/.test(serial))
    return scanMessage(`Not a serial number: ${serial} (1 to 64 printable characters, no spaces).`);
  if (app.nodes.length === 0) return scanMessage('Add a node first.');
  const node = nodeForScan(app.nodes);
  if (!node) return scanMessage('Every node is busy: wait for one to finish.');
  if (node.state === 'running') return scanMessage(`${node.address} is still running.`);
  const earlier = await passedBefore(serial);
  if (earlier && !(await askPassedBefore({ serial, earlier }))) {
    scanMessage(`Unit ${serial} not tested again.`, 'info');
    $('#scan-serial').focus();
    return undefined;
  }
  scanMessage(`Unit ${serial} on ${node.address}.`, 'info');
  $('#scan-serial').focus();
  return app.start(node, serial);
}
