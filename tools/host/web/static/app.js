// SPDX-License-Identifier: Apache-2.0
// The status page: draws the state and the events of GET /api/events, live,
// and sends the controls' scenario lines to POST /api/commands.
//
// Everything that comes from outside (engine messages, codes, MRIs, event
// fields, answers) is put into the page as text (textContent, attribute
// values), never as markup. The page keeps no state of its own beyond what
// the stream last said, whether the stream is live, the timeline, and a
// token the user entered.
//
// Thread affinity: the page's one event loop.

import * as scenario from './scenario.js';
import * as tables from './tables.js';
import * as words from './words.js';

// Events of the host kept in the timeline, and the page's own commands.
const kTimelineLimit = 1000;
const kCommandLimit = 100;
const kTokenKey = 'raxas-token';
// Our own reconnection, when the browser gives the stream up, starts after
// this and doubles up to the ceiling.
const kRetryFirstMs = 500;
const kRetryMaxMs = 5000;
const kSvg = 'http://www.w3.org/2000/svg';
// An error's message longer than this shows its first characters, and the
// whole when opened.
const kLongMessage = 300;
const kMessageStart = 160;

const $ = (id) => document.getElementById(id);

const view = {
  instance: null, // the server's instance of the last state
  state: null, // the last state document
  link: 'connecting', // 'connecting', 'live' or 'lost'
  lostAt: null, // when the stream dropped
  lastUpdate: null, // when the last frame came
  stoppedAt: null, // the host's time of its stopping event
  phases: [], // the shutdown phases confirmed since: {phase, time, confirmed}
  announced: null, // the conditions last announced
  utc: false,
  lastId: 0, // the id of the newest event drawn
  events: [], // the timeline's host events, oldest first: {message, node}
  commands: [], // the page's commands in the timeline, oldest first: {record, node}
  access: null, // "open" or "token" from the state
  token: null, // accepted token, when commands need one
  jamEdited: false, // the jam form was changed since it was last set from the state
  source: null, // the EventSource
  retryMs: kRetryFirstMs,
  retryTimer: null,
};

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function timeNode(time, text) {
  const node = el('time', 'time', text);
  if (typeof time === 'string') node.dateTime = time;
  else if (time instanceof Date) node.dateTime = time.toISOString();
  return node;
}

const clock = (time) => words.clockTime(time, { utc: view.utc });

// Writes that leave the page as it is when nothing changed: assigning the
// same text, attribute or flag again still replaces the text node or counts
// as a change of the attribute, and the browser lays out and paints the part
// anew. Every event of the stream redraws the parts it touches, so most of
// those writes would be such repeats.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
function setData(node, key, value) {
  if (node.dataset[key] !== value) node.dataset[key] = value;
}
function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

// What each part of the page was last drawn from: a state event that leaves
// a part's input as it was leaves its drawing as it is (a jam redraws the
// feeder, the codes and the headline, not the errors and the reports).
const drawnFrom = new Map();
function inputChanged(part, ...inputs) {
  const key = JSON.stringify(inputs);
  if (drawnFrom.get(part) === key) return false;
  drawnFrom.set(part, key);
  return true;
}

// ---- The headline -----------------------------------------------------

// Every condition to show, the headline first: the page's own (the stream
// lost, the host stopped, not yet connected) before the host's.
function headlineItems() {
  const items = [];
  const held = words.conditionsOf(view.state);
  if (view.stoppedAt !== null) {
    items.push({
      name: 'stopping',
      title: `host stopped at ${clock(view.stoppedAt)}`,
      summary:
        view.link === 'lost'
          ? 'The host has stopped; the page shows it again once it is back'
          : 'The host is stopping: its shutdown phases follow',
      since: view.stoppedAt,
      phases: true,
    });
  } else if (view.link === 'lost') {
    items.push({
      name: 'host-gone',
      title: `connection lost at ${clock(view.lostAt)}, retrying`,
      summary: view.lastUpdate
        ? `Below is what the host said at its last update, ${clock(view.lastUpdate)}`
        : 'The host has not been reached yet',
    });
  } else if (view.state === null) {
    items.push({
      name: 'connecting',
      title: 'Waiting for the host',
      summary: 'Its first state comes as soon as the page is connected',
    });
  }
  for (const c of held) {
    if (c.condition === 'stopping' && view.stoppedAt !== null) continue;
    items.push({
      name: c.condition,
      title: words.conditionTitle(c.condition),
      summary: typeof c.summary === 'string' ? c.summary : '',
      since: typeof c.since === 'string' ? c.since : null,
      codes: Array.isArray(c.codes) ? c.codes.filter(Number.isInteger) : [],
      messages: Array.isArray(c.messages) ? c.messages.filter((m) => typeof m === 'string') : [],
    });
  }
  return items;
}

function describeHeldCodes(item) {
  return item.codes.map((code) => words.describeCode(code, { alert: item.name === 'feeder-alert' }));
}

function codeList(item) {
  const list = el('ul', 'held-codes');
  for (const [i, text] of describeHeldCodes(item).entries()) {
    const li = el('li', null, text);
    li.dataset.code = String(item.codes[i]);
    list.append(li);
  }
  return list;
}

function textsBox(messages) {
  const box = el('div', 'engine-texts');
  box.tabIndex = 0;
  box.setAttribute('role', 'region');
  box.setAttribute('aria-label', "The engine's text");
  for (const message of messages) box.append(el('p', null, message));
  return box;
}

function summaryOf(item) {
  // A scanner error's words are the engine's text, shown whole below.
  const summary = item.name === 'scanner-error' ? '' : item.summary;
  if (!item.since) return summary;
  return `${summary}${summary ? ', s' : 'S'}ince ${clock(item.since)}`;
}

function drawHeadline() {
  const items = headlineItems();
  const [first, ...others] = items;
  setData($('condition'), 'condition', first.name);
  setText($('condition-title'), first.title);
  setText($('condition-summary'), summaryOf(first));
  // The lists below are built anew only when what they show has changed.
  const codes = first.codes ?? [];
  if (inputChanged('headline-codes', first.name, codes)) {
    $('condition-codes').replaceChildren(...codeList({ ...first, codes }).children);
  }
  const messages = first.messages ?? [];
  const texts = $('condition-texts');
  if (inputChanged('headline-texts', messages)) {
    texts.replaceChildren(...messages.map((m) => el('p', null, m)));
  }
  setHidden(texts, messages.length === 0);
  const phases = $('condition-phases');
  setHidden(phases, !first.phases);
  const shownPhases = first.phases
    ? view.phases.map((p) => ({ ...p, clock: clock(p.time) }))
    : [];
  if (inputChanged('headline-phases', shownPhases)) {
    phases.replaceChildren(
      ...shownPhases.map((p) => {
        const li = el('li', p.confirmed ? 'phase' : 'phase unconfirmed');
        li.dataset.phase = p.phase;
        li.append(
          `${p.phase} ${p.confirmed ? 'confirmed' : 'not confirmed'} at `,
          timeNode(p.time, p.clock),
        );
        return li;
      }),
    );
  }
  const shownOthers = others.map((item) => ({ ...item, summary: summaryOf(item) }));
  if (inputChanged('headline-others', shownOthers)) {
    $('condition-others').replaceChildren(
      ...shownOthers.map((item) => {
        const li = el('li', 'other');
        li.dataset.condition = item.name;
        li.append(el('strong', 'title', item.title));
        if (item.summary) li.append(' ', el('span', 'summary', item.summary));
        if (item.codes && item.codes.length > 0) li.append(codeList(item));
        if (item.messages && item.messages.length > 0) li.append(textsBox(item.messages));
        return li;
      }),
    );
  }
  const title = first.title.charAt(0).toUpperCase() + first.title.slice(1);
  const pageTitle = `${title} · Scanner status`;
  if (document.title !== pageTitle) document.title = pageTitle;
  announce(items);
}

// The live region speaks only when the conditions that hold change, not
// when their words, codes or times do.
function announce(items) {
  const key = items.map((item) => item.name).join(' ');
  if (key === view.announced) return;
  view.announced = key;
  const [first, ...others] = items;
  const text = others.length > 0
    ? `${first.title}. Also: ${others.map((item) => item.title).join(', ')}.`
    : `${first.title}.`;
  $('announce').textContent = text;
}

// The line above the headline: whether the page is live, and the time of
// the host's last word. The headline itself says when the stream was lost
// or the host stopped.
function drawConnection() {
  setData(document.body, 'link', view.stoppedAt !== null ? 'stopped' : view.link);
  const state = {
    live: 'Live',
    lost: 'Not connected; retrying',
    connecting: 'Connecting to the host…',
  }[view.link];
  setData($('connection'), 'connection', view.link);
  setText($('connection-state'), state);
  setText($('last-update'), view.lastUpdate ? `· last update ${clock(view.lastUpdate)}` : '');
}

// ---- The feeder, the errors, the codes, the reports -------------------

// One spot per code of the jam table, spread along the paper's path in bit
// order, and one for a jam at a place the table does not name.
function buildFeeder() {
  const path = $('paper-path');
  const length = path.getTotalLength();
  const spots = $('feeder-spots');
  const rows = tables.kJamTable;
  const seen = new Set();
  const svg = (tag, attributes, text) => {
    const node = document.createElementNS(kSvg, tag);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  };
  rows.forEach((row, i) => {
    if (seen.has(row.code)) return;
    seen.add(row.code);
    const bits = rows.filter((r) => r.code === row.code).map((r) => r.bit);
    const at = path.getPointAtLength((length * (i + 1)) / (rows.length + 1));
    const onRight = at.x > 320;
    const labelX = onRight ? at.x - 40 : at.x;
    const above = onRight ? at.y - 4 : at.y - 15;
    const below = onRight ? at.y + 10 : at.y + 24;
    const group = svg('g', { class: 'spot', 'data-code': row.code });
    const alert = row.code === tables.kAlertCode ? ' · alert' : '';
    group.append(
      svg('circle', { cx: at.x.toFixed(1), cy: at.y.toFixed(1), r: 9 }),
      svg('text', { x: labelX.toFixed(1), y: above.toFixed(1), 'text-anchor': 'middle' }, String(row.code)),
      svg(
        'text',
        { class: 'bit', x: labelX.toFixed(1), y: below.toFixed(1), 'text-anchor': 'middle' },
        `bit ${bits.join(', ')}${alert}`,
      ),
    );
    spots.append(group);
  });
  const unknown = svg('g', { class: 'spot unknown', 'data-code': tables.kUnknownJamCode });
  unknown.append(
    svg('circle', { cx: 140, cy: 212, r: 9 }),
    svg('text', { class: 'mark', x: 140, y: 216, 'text-anchor': 'middle' }, '?'),
    svg('text', { x: 156, y: 216 }, `${tables.kUnknownJamCode} · place not in the table`),
  );
  spots.append(unknown);
  const cover = $('feeder-cover');
  cover.dataset.code = String(tables.kCoverCode);
  cover.querySelector('text').textContent = `cover · ${tables.kCoverCode}`;
}

// The codes the conditions light: the cover's, the jam's and the alert's.
function litCodes(state) {
  const lit = [];
  for (const c of words.conditionsOf(state)) {
    if (!['cover-open', 'feeder-jam', 'feeder-alert'].includes(c.condition)) continue;
    for (const code of Array.isArray(c.codes) ? c.codes : []) {
      if (Number.isInteger(code) && !lit.includes(code)) lit.push(code);
    }
  }
  return lit;
}

function drawFeeder(state) {
  const lit = litCodes(state);
  const described = [];
  for (const spot of document.querySelectorAll('#feeder .spot')) {
    const code = Number(spot.dataset.code);
    const on = lit.includes(code);
    spot.classList.toggle('lit', on);
    if (on) described.push(words.describeServedCode(code, state));
  }
  const unknown = state.feeder === 'unknown';
  $('feeder').classList.toggle('unknown', unknown);
  let caption = described.length > 0 ? `Lit: ${described.join(', ')}.` : 'Nothing lit.';
  if (unknown) caption = `The feeder's state is unknown. ${caption}`;
  setText($('feeder-caption'), caption);
}

// A message cell: a long message shows its start, and the whole on request,
// so that one message does not fill the list.
function messageCell(message) {
  const cell = el('td', 'message');
  const text = typeof message === 'string' ? message : String(message ?? '');
  if (text.length <= kLongMessage) {
    cell.textContent = text;
    return cell;
  }
  const details = el('details');
  details.append(
    el('summary', null, `${text.slice(0, kMessageStart)}… (${words.count(text.length)} characters)`),
    el('div', 'full', text),
  );
  cell.append(details);
  return cell;
}

function drawErrors(errors) {
  if (!inputChanged('errors', errors)) return;
  const body = $('errors').tBodies[0];
  const rows = errors.map((error) => {
    const row = el('tr');
    row.append(
      el('td', 'code', error.code ?? ''),
      el('td', 'type', error.type ?? ''),
      el('td', 'mri', error.mri ?? ''),
      messageCell(error.message),
    );
    return row;
  });
  body.replaceChildren(...rows);
  setHidden($('errors'), rows.length === 0);
  setText($('errors-summary'), words.errorsSummary(errors));
}

function drawCodes(state, codes) {
  if (!inputChanged('codes', codes, codes.length === 0 ? null : state.conditions)) return;
  const items = codes.map((code) => {
    const item = el('li');
    item.dataset.code = String(code);
    item.append(el('span', 'code', code), el('span', 'what', words.describeServedCode(code, state)));
    return item;
  });
  $('codes').replaceChildren(...items);
  setHidden($('codes-empty'), items.length > 0);
}

function drawReports(state) {
  const reports = Array.isArray(state.reports) ? state.reports.filter((r) => r && typeof r === 'object') : [];
  const total = Number.isInteger(state.fatalReports) ? state.fatalReports : reports.length;
  if (!inputChanged('reports', reports, total, view.utc)) return;
  $('reports-summary').textContent =
    total === 0
      ? 'No fatal reports from the module.'
      : `${words.count(total)} fatal ${total === 1 ? 'report' : 'reports'}${
          total > reports.length ? `; the last ${reports.length}` : ''
        }, newest first:`;
  $('reports').replaceChildren(
    ...reports
      .slice()
      .reverse()
      .map((report) => {
        const li = el('li');
        li.append(
          timeNode(report.time, clock(report.time)),
          ' ',
          el('span', 'message', report.message ?? ''),
          ' ',
          el('code', 'function', report.function ?? ''),
        );
        return li;
      }),
  );
}

// The jam form starts from the current jam, unless the user has changed it.
function drawJamForm(state) {
  const jam = words.conditionsOf(state).find((c) => c.condition === 'feeder-jam');
  const codes = jam && Array.isArray(jam.codes) ? jam.codes : [];
  const { bits, unnamed } = words.jamBitsOf(codes);
  let from;
  if (codes.length === 0) from = 'Starts from the current jam: none.';
  else if (unnamed) from = `Starts from the current jam: ${words.describeCode(tables.kUnknownJamCode)}; its bits are not known.`;
  else from = `Starts from the current jam: bit ${bits.join(', ')}.`;
  setText($('jam-from'), from);
  if (view.jamEdited) return;
  for (const input of document.querySelectorAll('#jam-bits input')) {
    const checked = bits.includes(Number(input.dataset.bit));
    if (input.checked !== checked) input.checked = checked;
  }
}

function drawState() {
  const state = view.state;
  const codes = Array.isArray(state.codes) ? state.codes.filter(Number.isInteger) : [];
  const errors = Array.isArray(state.errors)
    ? state.errors.filter((e) => e && typeof e === 'object')
    : [];
  drawFeeder(state);
  drawErrors(errors);
  drawCodes(state, codes);
  drawReports(state);
  drawJamForm(state);
  view.access = state.commands === 'open' ? 'open' : 'token';
  drawControlsAccess();
}

function drawAll() {
  drawHeadline();
  drawConnection();
}

// ---- The timeline -----------------------------------------------------

function entryTime(node, time) {
  const stamp = node.querySelector('time');
  stamp.textContent = words.eventTime(time, { utc: view.utc });
  stamp.title = words.dayAndTime(time, { utc: view.utc });
}

function drawEvent(message) {
  const event = message.event && typeof message.event === 'object' ? message.event : {};
  const kind = typeof event.event === 'string' ? event.event : '';
  const item = el('li', 'entry event');
  item.dataset.id = String(message.id);
  item.dataset.kind = kind;
  item.dataset.group = words.eventGroup(kind);
  item.append(
    timeNode(typeof message.time === 'string' ? message.time : null, ''),
    el('span', 'client', words.clientWords(event.client)),
    el('span', 'kind', kind || '(unnamed)'),
    el('span', 'detail', words.eventWords(event)),
  );
  entryTime(item, message.time);
  $('timeline').prepend(item);
  view.events.push({ message, node: item });
  while (view.events.length > kTimelineLimit) view.events.shift().node.remove();
  drawTimelineNote();
}

// One command this page sent, with its answer in words.
function drawCommand(lines, answer, described) {
  const record = {
    time: new Date().toISOString(),
    command: { lines, status: answer?.status ?? null, answer: described.status },
  };
  const item = el('li', 'entry command');
  item.dataset.kind = 'command';
  item.dataset.group = 'commands';
  item.append(
    timeNode(record.time, ''),
    el('span', 'client', 'this page'),
    el('span', 'kind', 'command'),
    el('span', 'detail', `${lines.trim().split('\n').join(' · ')} → ${described.status}`),
  );
  entryTime(item, record.time);
  $('timeline').prepend(item);
  view.commands.push({ record, node: item });
  while (view.commands.length > kCommandLimit) view.commands.shift().node.remove();
}

function drawTimelineNote() {
  const held = view.events.length;
  const newest = held > 0 ? view.events[held - 1].message.id : 0;
  setText($('timeline-note'), words.timelineNote(held, newest));
}

function resetTimeline() {
  $('timeline').replaceChildren();
  view.events = [];
  view.commands = [];
  view.lastId = 0;
  drawTimelineNote();
}

function redrawTimes() {
  for (const { message, node } of view.events) entryTime(node, message.time);
  for (const { record, node } of view.commands) entryTime(node, record.time);
  if (view.state) drawReports(view.state);
  drawAll();
}

function applyFilter() {
  const list = $('timeline');
  for (const input of document.querySelectorAll('.filter input')) {
    list.classList.toggle(`hide-${input.dataset.group}`, !input.checked);
  }
}

// What the timeline holds, oldest first, one JSON object a line: the host's
// events as the stream gave them, and this page's commands.
function exportTimeline() {
  const all = [
    ...view.events.map(({ message }) => ({ time: message.time, line: JSON.stringify(message) })),
    ...view.commands.map(({ record }) => ({ time: record.time, line: JSON.stringify(record) })),
  ].sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
  const blob = new Blob(
    all.map(({ line }) => `${line}\n`),
    { type: 'application/x-ndjson' },
  );
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = `raxas-timeline-${view.instance ?? 'host'}.jsonl`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

// ---- The event stream -------------------------------------------------

function parse(raw) {
  try {
    const value = JSON.parse(raw);
    return value && typeof value === 'object' ? value : null;
  } catch {
    return null;
  }
}

function onState(raw) {
  const state = parse(raw);
  if (!state) return;
  view.lastUpdate = new Date();
  if (view.instance !== null && state.instance !== view.instance) {
    // A new server: its event ids start again, so the stream is opened anew
    // without the last id, and the old server's story is put away.
    view.instance = state.instance;
    view.state = state;
    view.stoppedAt = null;
    view.phases = [];
    view.link = 'live';
    resetTimeline();
    drawState();
    drawAll();
    connect();
    return;
  }
  view.instance = state.instance;
  view.state = state;
  if (state.stopping === true && view.stoppedAt === null) {
    const stopping = words.conditionsOf(state).find((c) => c.condition === 'stopping');
    view.stoppedAt = stopping?.since ?? new Date().toISOString();
  }
  view.link = 'live';
  view.retryMs = kRetryFirstMs;
  drawState();
  drawAll();
}

function onEvent(raw) {
  const message = parse(raw);
  if (!message || !Number.isInteger(message.id)) return;
  // A stream reopened without the last id repeats what is already drawn.
  if (message.id <= view.lastId) return;
  view.lastId = message.id;
  view.lastUpdate = new Date();
  const event = message.event && typeof message.event === 'object' ? message.event : {};
  if (event.event === 'stopping') {
    view.stoppedAt = typeof message.time === 'string' ? message.time : new Date().toISOString();
    view.phases = [];
  } else if (
    view.stoppedAt !== null &&
    (event.event === 'confirmed' || event.event === 'unconfirmed') &&
    typeof event.phase === 'string'
  ) {
    view.phases.push({
      phase: event.phase,
      time: message.time,
      confirmed: event.event === 'confirmed',
    });
  }
  drawEvent(message);
  if (event.event === 'stopping' || view.stoppedAt !== null) drawAll();
  else drawConnection();
}

function lost() {
  if (view.link !== 'lost') {
    view.link = 'lost';
    view.lostAt = new Date();
  }
  drawAll();
}

function connect() {
  clearTimeout(view.retryTimer);
  view.retryTimer = null;
  if (view.source) view.source.close();
  const source = new EventSource('/api/events');
  view.source = source;
  source.addEventListener('state', (e) => {
    if (view.source === source) onState(e.data);
  });
  source.addEventListener('message', (e) => {
    if (view.source === source) onEvent(e.data);
  });
  source.addEventListener('error', () => {
    if (view.source !== source) return;
    lost();
    // The browser retries by itself while the stream is CONNECTING; once it
    // has given up (CLOSED), the page tries again, more slowly each time.
    if (source.readyState === EventSource.CLOSED) {
      const delay = view.retryMs;
      view.retryMs = Math.min(view.retryMs * 2, kRetryMaxMs);
      view.retryTimer = setTimeout(connect, delay);
    }
  });
}

// ---- Commands ---------------------------------------------------------

function drawControlsAccess() {
  const allowed = view.access === 'open' || view.token !== null;
  setHidden($('controls'), !allowed);
  setHidden($('token-panel'), allowed || view.access !== 'token');
}

// Sends scenario lines; resolves to {status, body} (body parsed when JSON).
async function post(lines) {
  const headers = { 'Content-Type': 'text/x-raxas-scenario' };
  if (view.token !== null) headers.Authorization = `Bearer ${view.token}`;
  const response = await fetch('/api/commands', {
    method: 'POST',
    headers,
    body: lines,
    cache: 'no-store',
  });
  const text = await response.text();
  let body = text;
  try {
    body = JSON.parse(text);
  } catch {
    // Not JSON: shown as it came.
  }
  return { status: response.status, body };
}

function showAnswer(status, lines) {
  $('answer-status').textContent = status;
  $('answer').textContent = lines.join('\n');
}

async function send(lines) {
  showAnswer('Sending…', []);
  let described;
  let answer = null;
  try {
    answer = await post(lines);
    if (answer.status === 401) {
      forgetToken('The token is no longer accepted; enter it again.');
    }
    described = words.describeAnswer(answer, { lines: lines.split('\n') });
  } catch (error) {
    described = {
      status: 'Not sent: the host cannot be reached.',
      lines: [String(error.message ?? error)],
    };
  }
  showAnswer(described.status, described.lines);
  drawCommand(lines, answer, described);
}

function forgetToken(why) {
  view.token = null;
  try {
    sessionStorage.removeItem(kTokenKey);
  } catch {
    /* storage may be off */
  }
  $('token-result').textContent = why;
  drawControlsAccess();
}

// Removes `token` from the tab's storage, unless another was saved since.
function forgetSavedToken(token) {
  try {
    if (sessionStorage.getItem(kTokenKey) === token) sessionStorage.removeItem(kTokenKey);
  } catch {
    /* storage may be off */
  }
}

// Checks a token with an empty batch of commands, which changes nothing.
// A saved token that is refused is forgotten, so that a reload does not
// try it again.
async function tryToken(token, { saved = false } = {}) {
  const previous = view.token;
  view.token = token;
  // Another token given meanwhile (typed while a saved one was checked) is
  // left as it is.
  const restore = () => {
    if (view.token === token) view.token = previous;
  };
  let answer;
  try {
    answer = await post('');
  } catch {
    restore();
    $('token-result').textContent = 'The host cannot be reached; try again.';
    return false;
  }
  if (answer.status !== 200) {
    restore();
    if (saved && answer.status === 401) {
      forgetSavedToken(token);
      $('token-result').textContent = 'The saved token is no longer accepted; enter it again.';
    } else {
      $('token-result').textContent =
        answer.status === 401
          ? 'The token was not accepted.'
          : `The host answered HTTP ${answer.status}.`;
    }
    drawControlsAccess();
    return false;
  }
  try {
    sessionStorage.setItem(kTokenKey, token);
  } catch {
    /* storage may be off */
  }
  $('token-result').textContent = '';
  drawControlsAccess();
  return true;
}

function withForm(id, build) {
  $(id).addEventListener('submit', (e) => {
    e.preventDefault();
    let line;
    try {
      line = build();
    } catch (error) {
      showAnswer(`Not sent: ${error.message}.`, []);
      return;
    }
    send(line);
  });
}

function buildJamBits() {
  const box = $('jam-bits');
  for (let bit = 0; bit < tables.kJamFieldBits; ++bit) {
    const id = `jam-bit-${bit}`;
    const input = el('input');
    input.type = 'checkbox';
    input.id = id;
    input.value = String(bit);
    input.dataset.bit = String(bit);
    const codes = tables.kJamTable.filter((row) => row.bit === bit).map((row) => row.code);
    const label = el('label', codes.length > 0 ? 'bit known' : 'bit');
    label.htmlFor = id;
    label.append(
      input,
      el('span', 'name', `bit ${bit}`),
      el('span', 'where', codes.length > 0 ? codes.join(', ') : `(${tables.kUnknownJamCode})`),
    );
    box.append(label);
  }
  box.addEventListener('change', () => {
    view.jamEdited = true;
  });
}

function checkedBits() {
  return [...document.querySelectorAll('#jam-bits input:checked')].map((input) =>
    Number(input.dataset.bit),
  );
}

function wireControls() {
  buildJamBits();
  // The buttons whose line is always the same.
  const fixed = {
    'cover-open': () => scenario.coverLine(true),
    'cover-close': () => scenario.coverLine(false),
    'alert-on': () => scenario.alertLine(true),
    'alert-off': () => scenario.alertLine(false),
    'engine-reset': () => scenario.engineResetLine(),
  };
  for (const [id, line] of Object.entries(fixed)) {
    $(id).addEventListener('click', () => send(line()));
  }
  withForm('jam-form', () => {
    const line = scenario.jamLine(checkedBits());
    view.jamEdited = false;
    return line;
  });
  $('jam-clear').addEventListener('click', () => {
    for (const input of document.querySelectorAll('#jam-bits input')) input.checked = false;
    view.jamEdited = false;
    send(scenario.jamLine([]));
  });
  withForm('engine-error-form', () =>
    scenario.engineErrorLine($('engine-error-origin').value, $('engine-error-text').value),
  );
  withForm('add-error-form', () =>
    scenario.addErrorLine({
      code: $('add-error-code').value,
      mri: $('add-error-mri').value,
      type: $('add-error-type').value,
      message: $('add-error-message').value,
    }),
  );
  withForm('remove-errors-form', () =>
    scenario.removeErrorsLine({
      type: $('remove-errors-type').value,
      code: $('remove-errors-code').value,
    }),
  );
  withForm('free-form', () => $('free-lines').value);
  $('token-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    if (await tryToken($('token-input').value)) {
      $('token-input').value = '';
      $('controls-heading').focus();
    }
  });
}

function wireTimeline() {
  for (const input of document.querySelectorAll('.filter input')) {
    input.addEventListener('change', applyFilter);
  }
  $('utc').addEventListener('change', () => {
    view.utc = $('utc').checked;
    redrawTimes();
  });
  $('export').addEventListener('click', exportTimeline);
  applyFilter();
}

// ---- Start ------------------------------------------------------------

function start() {
  $('controls-heading').tabIndex = -1;
  buildFeeder();
  wireControls();
  wireTimeline();
  let saved = null;
  try {
    saved = sessionStorage.getItem(kTokenKey);
  } catch {
    /* storage may be off */
  }
  if (saved !== null) {
    // A token from earlier in this tab is checked again before it is used,
    // and forgotten when it is no longer accepted.
    tryToken(saved, { saved: true });
  }
  connect();
}

start();
