// The record of a run, kept as JSON and as JUnit XML for test-report tools.
import { unitVerdict } from './verdict.js';

// The unit's verdict on a node by the one rule (the finalize step is not part of the
// sequence); "not-run" for a node that ran nothing.
export function nodeVerdict(node) {
  const steps = node.steps.filter((s) => s.id !== 'finalize');
  if (steps.every((s) => s.verdict === 'not-run')) return 'not-run';
  return (unitVerdict(steps) ?? 'running').toLowerCase();
}

export function buildRecord(nodes, { limits, bleAddress, station }) {
  return {
    format: 'kelpo-station-record/1',
    exportedAt: new Date().toISOString(),
    station,
    bleAddress,
    limits,
    nodes: nodes.map((n) => ({
      address: n.address,
      state: n.state,
      mockMode: n.mock,
      verdict: nodeVerdict(n),
      startedAt: n.startedAt,
      finishedAt: n.finishedAt,
      steps: n.steps.map((s) => ({
        id: s.id,
        name: s.name,
        value: s.value,
        unit: s.unit,
        limit: s.limit,
        verdict: s.verdict,
        note: s.note,
        startedAt: s.startedAt ?? null,
        durationMs: s.durationMs ?? null,
        http: s.http ?? null,
      })),
    })),
  };
}

export function toJson(record) {
  return JSON.stringify(record, null, 2) + '\n';
}

// Text for XML: the five special characters escaped, characters XML cannot hold dropped.
export function xmlEscape(value) {
  return String(value ?? '')
    .replace(/[^\t\n\r\u0020-\uD7FF\uE000-\uFFFD\u{10000}-\u{10FFFF}]/gu, '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&apos;');
}

function seconds(ms) {
  return ((ms ?? 0) / 1000).toFixed(3);
}

function valueText(s) {
  if (s.value === null || s.value === undefined) return '';
  return `${s.value}${s.unit ? ' ' + s.unit : ''}`;
}

export function toJUnit(record) {
  const out = ['<?xml version="1.0" encoding="UTF-8"?>'];
  const counted = (s) => s.verdict !== 'not-run' && s.verdict !== 'running';
  const all = record.nodes.flatMap((n) => n.steps.filter(counted));
  const count = (steps, v) => steps.filter((s) => s.verdict === v).length;
  const total = (steps) => steps.reduce((t, s) => t + (s.durationMs ?? 0), 0);
  out.push(
    `<testsuites name="kelpo station" tests="${all.length}" failures="${count(all, 'fail')}" errors="${count(all, 'error')}" skipped="${count(all, 'skipped')}" time="${seconds(total(all))}">`,
  );
  for (const node of record.nodes) {
    const steps = node.steps.filter(counted);
    out.push(
      `  <testsuite name="${xmlEscape(node.address)}" tests="${steps.length}" failures="${count(steps, 'fail')}" errors="${count(steps, 'error')}" skipped="${count(steps, 'skipped')}" time="${seconds(total(steps))}" timestamp="${xmlEscape(node.startedAt ?? '')}">`,
    );
    out.push('    <properties>');
    out.push(`      <property name="state" value="${xmlEscape(node.state)}"/>`);
    out.push(`      <property name="mockMode" value="${node.mockMode}"/>`);
    out.push('    </properties>');
    for (const s of steps) {
      const head = `    <testcase classname="${xmlEscape('kelpo.' + node.address)}" name="${xmlEscape(s.name)}" time="${seconds(s.durationMs)}"`;
      const limit = s.limit
        ? s.limit.kind === 'range'
          ? `${s.limit.low ?? '-inf'}..${s.limit.high ?? '+inf'}`
          : s.limit.pattern
        : '';
      const detail = `value: ${valueText(s)}\nlimit: ${limit}\nnote: ${s.note ?? ''}`;
      if (s.verdict === 'pass') {
        out.push(`${head}>`);
        out.push(`      <system-out>${xmlEscape(detail)}</system-out>`);
        out.push('    </testcase>');
      } else if (s.verdict === 'skipped') {
        out.push(`${head}>`);
        out.push(`      <skipped message="${xmlEscape(s.note)}"/>`);
        out.push('    </testcase>');
      } else {
        const tag = s.verdict === 'fail' ? 'failure' : 'error';
        out.push(`${head}>`);
        out.push(
          `      <${tag} message="${xmlEscape(s.note || s.verdict)}" type="${s.verdict === 'fail' ? 'limit' : 'transport'}">${xmlEscape(detail)}</${tag}>`,
        );
        out.push('    </testcase>');
      }
    }
    out.push('  </testsuite>');
  }
  out.push('</testsuites>');
  return out.join('\n') + '\n';
}
