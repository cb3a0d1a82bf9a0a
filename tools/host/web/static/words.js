// SPDX-License-Identifier: Apache-2.0
// What the status page says, in words: location codes, conditions, errors,
// times, the timeline's events and the answers to commands. Pure functions
// of their arguments: the page and the tests under node import the same
// module.
//
//   describeCode(tables.kCoverCode)                        // "feeder cover (NNNNNN)"
//   describeCode(tables.kAlertCode, { alert: true })       // "feeder alert (NNNNNN)"
//   clockTime('2026-12-23T10:00:00.123Z', { utc: true })   // "10:00:00"
//
// The codes' words and the conditions' titles come from tables.js, which
// the build writes from the module's own headers.

import * as tables from './tables.js';

// ---- Location codes ---------------------------------------------------

// What a location code names; the alert's code (also jam bit 0's) is the
// feeder alert's when `alert`.
export function codeWords(code, { alert = false } = {}) {
  if (alert && code === tables.kAlertCode) return tables.kAlertWords;
  return tables.kCodeWords.get(code) ?? tables.kUnnamedCodeWords;
}

// "jam, bit 2 (CODE)".
export function describeCode(code, options) {
  return `${codeWords(code, options)} (${code})`;
}

// The codes a state's condition names (none when it does not hold).
function codesOf(state, condition) {
  const held = conditionsOf(state).find((c) => c.condition === condition);
  return held && Array.isArray(held.codes) ? held.codes : [];
}

// A code the module serves, named by what the state's conditions make of
// it: the alert's code is the jam's (bit 0), the alert's, or both.
export function describeServedCode(code, state) {
  const jam = codesOf(state, 'feeder-jam').includes(code);
  const alert = codesOf(state, 'feeder-alert').includes(code);
  if (alert && !jam) return describeCode(code, { alert: true });
  if (alert && jam) return `${describeCode(code)} and the ${describeCode(code, { alert: true })}`;
  return describeCode(code);
}

// The jam bits that stand for the codes of a jam, in bit order; `unnamed`
// tells whether the jam is at a place the table does not name (whose bits
// are not known).
export function jamBitsOf(codes) {
  const bits = [];
  for (const row of tables.kJamTable) if (codes.includes(row.code)) bits.push(row.bit);
  return { bits, unnamed: codes.includes(tables.kUnknownJamCode) };
}

// ---- Conditions -------------------------------------------------------

export function conditionsOf(state) {
  if (!state || !Array.isArray(state.conditions)) return [];
  return state.conditions.filter((c) => c && typeof c.condition === 'string');
}

export function conditionTitle(name) {
  return tables.kConditionTitles.get(name) ?? `Condition: ${name}`;
}

export function knownCondition(name) {
  return tables.kConditionTitles.has(name);
}

// ---- Errors -----------------------------------------------------------

export function errorTypeWords(type) {
  return tables.kErrorTypeWords.get(type) ?? `error of type ${type}`;
}

// "device error" for one, "device errors" for more.
function plural(words, n) {
  return n === 1 ? words : words.replace(/\berror\b/, 'errors');
}

// "3 errors: 1 device error, 1 scanner error reported by the engine, 1
// feeder error." (by type, in the order of the types).
export function errorsSummary(errors) {
  if (errors.length === 0) return 'No active errors.';
  const byType = new Map();
  for (const error of errors) byType.set(error.type, (byType.get(error.type) ?? 0) + 1);
  const counts = [...byType]
    .sort(([a], [b]) => Number(a) - Number(b))
    .map(([type, n]) => `${n} ${plural(errorTypeWords(type), n)}`);
  return `${errors.length} ${errors.length === 1 ? 'error' : 'errors'}: ${counts.join(', ')}.`;
}

// ---- Times and counts -------------------------------------------------

const pad = (n, width = 2) => String(n).padStart(width, '0');

function dateOf(time) {
  const date = time instanceof Date ? time : new Date(time);
  return Number.isNaN(date.getTime()) ? null : date;
}

// "10:00:00", local time or UTC.
export function clockTime(time, { utc = false } = {}) {
  const date = dateOf(time);
  if (!date) return '';
  return utc
    ? `${pad(date.getUTCHours())}:${pad(date.getUTCMinutes())}:${pad(date.getUTCSeconds())}`
    : `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// "10:00:00.123" (with " UTC" when in UTC), for the timeline.
export function eventTime(time, { utc = false } = {}) {
  const date = dateOf(time);
  if (!date) return '';
  return `${clockTime(date, { utc })}.${pad(date.getMilliseconds(), 3)}${utc ? ' UTC' : ''}`;
}

// "2026-12-23 10:00:00", local time or UTC.
export function dayAndTime(time, { utc = false } = {}) {
  const date = dateOf(time);
  if (!date) return '';
  const day = utc
    ? `${date.getUTCFullYear()}-${pad(date.getUTCMonth() + 1)}-${pad(date.getUTCDate())}`
    : `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  return `${day} ${clockTime(date, { utc })}${utc ? ' UTC' : ''}`;
}

// "1,000". One formatter for every call: toLocaleString builds a new one
// each time, which costs more than the rest of drawing a timeline entry.
const kCountFormat = new Intl.NumberFormat('en-US');
export function count(n) {
  return kCountFormat.format(Number(n));
}

// What the timeline says of what it holds: `held` events, the newest with
// id `newestId` (ids count the host's events from 1).
export function timelineNote(held, newestId) {
  if (held === 0) return 'No events yet.';
  if (newestId > held) return `showing the last ${count(held)} of ${count(newestId)}`;
  return `All ${count(held)} events since the host started, newest first.`;
}

// ---- The timeline -----------------------------------------------------

export function clientWords(client) {
  if (!Number.isInteger(client)) return '—';
  return client === 0 ? "client 0 (the host's)" : `client ${client}`;
}

// The group of the timeline's filter an event belongs to: what the module
// reports (faults), the phases (and the host's start and stop), scan jobs;
// the page's own commands are "commands".
export function eventGroup(kind) {
  switch (kind) {
    case 'onErrors':
    case 'onErrorLocations':
    case 'diagnostics':
    case 'fatal':
      return 'faults';
    case 'confirmed':
    case 'unconfirmed':
    case 'stopping':
    case 'listening':
      return 'phases';
    case 'scanJob':
      return 'jobs';
    default:
      return 'other';
  }
}

const text = (value) => (typeof value === 'string' ? value : JSON.stringify(value ?? null));

function listWords(items, none) {
  return items.length === 0 ? none : items.join(', ');
}

// The event's content in words, for the timeline and the answers.
export function eventWords(event) {
  switch (event.event) {
    case 'onErrors': {
      const errors = Array.isArray(event.errors) ? event.errors : [];
      return listWords(
        errors.map((e) => `${text(e?.code)} (${errorTypeWords(e?.type)})`),
        'no errors',
      );
    }
    case 'onErrorLocations': {
      const codes = Array.isArray(event.codes) ? event.codes : [];
      // Without the state's conditions, the alert's code may be either.
      return listWords(
        codes.map((code) =>
          code === tables.kAlertCode
            ? `${codeWords(code)} or the ${codeWords(code, { alert: true })} (${code})`
            : describeCode(code),
        ),
        'no location codes',
      );
    }
    case 'confirmed':
      return `${text(event.phase)} confirmed`;
    case 'unconfirmed':
      return `${text(event.phase)} not confirmed in time`;
    case 'diagnostics':
      return `engine error ${text(event.code)} at ${text(event.mri)}: ${text(event.message)}`;
    case 'fatal':
      return `the module reports: ${text(event.message)} (${text(event.function)})`;
    case 'stopping':
      return 'the host is stopping; the shutdown phases follow';
    case 'listening':
      return `listening at ${text(event.url)}`;
    case 'scanJob':
      return `job ${text(event.job).slice(0, 8)}…: ${text(event.state)}${
        Number.isInteger(event.page) ? ` ${event.page}` : ''
      }`;
    case 'trace':
      return `level ${text(event.level)} ${text(event.function)}: ${text(event.text)}`;
    default: {
      const rest = {};
      for (const [key, value] of Object.entries(event)) {
        if (key !== 'event' && key !== 'client') rest[key] = value;
      }
      return Object.keys(rest).length > 0 ? JSON.stringify(rest) : '';
    }
  }
}

// ---- Answers to commands ----------------------------------------------

// An answer of POST /api/commands in plain words: a status line and the
// lines below it. `lines` are the sent lines, to name those that reached no
// one; why they did not is the host's reason.
export function describeAnswer({ status, body }, { lines = [] } = {}) {
  if (!body || typeof body !== 'object') {
    if (status === 401) return { status: 'Not accepted: the host needs its token.', lines: [] };
    if (status === 503) return { status: 'Not run: the host is stopping.', lines: [] };
    return { status: `HTTP ${status}.`, lines: [String(body)] };
  }
  const out = [];
  const rejected = Array.isArray(body.rejected) ? body.rejected : [];
  const unreached = Array.isArray(body.unreached) ? body.unreached : [];
  for (const r of rejected) out.push(`line ${r.line}: rejected: ${r.reason}`);
  for (const u of unreached) {
    const sent = lines[u.line - 1];
    out.push(
      `line ${u.line}${sent ? ` (${sent})` : ''}: reached no one: ${text(u.reason)}`,
    );
  }
  const events = Array.isArray(body.events) ? body.events : [];
  for (const event of events) {
    if (!event || typeof event !== 'object') continue;
    const words = eventWords(event);
    if (event.event === 'onErrors' || event.event === 'onErrorLocations') {
      out.push(`${clientWords(event.client)} was told: ${words}`);
    } else {
      out.push(words ? `${event.event}: ${words}` : String(event.event));
    }
  }
  if (Number.isInteger(body.omittedEvents)) out.push(`and ${count(body.omittedEvents)} more events`);
  const expectations = Array.isArray(body.expectations) ? body.expectations : [];
  for (const checked of expectations) {
    out.push(`line ${checked.line}: expectation ${checked.held ? 'held' : 'NOT MET'}`);
    for (const shown of Array.isArray(checked.shown) ? checked.shown : []) out.push(`  ${shown}`);
  }
  if (events.length === 0 && rejected.length === 0) {
    out.push('No client was told anything: nothing changed.');
  }
  const unmet = expectations.filter((checked) => !checked.held).length;
  let words;
  if (body.stopped) {
    words = `Stopped at line ${body.stopped.line}: the host is stopping, and the lines from it on did not run.`;
  } else if (status !== 200) {
    words = `Rejected (HTTP ${status}).`;
  } else if (unreached.length !== 0) {
    words =
      unreached.length === 1
        ? 'Sent, but a line reached no one.'
        : `Sent, but ${unreached.length} lines reached no one.`;
  } else if (unmet !== 0) {
    words = `Done; ${unmet} of ${expectations.length} expectations not met.`;
  } else {
    words = 'Done.';
  }
  return { status: words, lines: out };
}
