// SPDX-License-Identifier: Apache-2.0
// The status page: draws the state and the events of GET /api/events, live,
// and sends the controls' scenario lines to POST /api/commands.
//
// Everything that comes from outside (engine messages, codes, MRIs, event
// fields, answers) is put into the page as text (textContent, attribute
// values), never as markup. The page keeps no state of its own beyond what
// the stream last said, the timeline, and a token the user entered.
//
// Thread affinity: the page's one event loop.

import * as scenario from './scenario.js';

const kTimelineLimit = 1000;
const kTokenKey = 'raxas-token';
// Our own reconnection, when the browser gives the stream up, starts after
// this and doubles up to the ceiling.
const kRetryFirstMs = 500;
const kRetryMaxMs = 5000;

const kConditions = new Map([
  ['ready', 'Ready'],
  ['feeder-jam', 'Feeder jam'],
  ['cover-open', 'Cover open'],
  ['feeder-alert', 'Feeder alert'],
  ['scanner-error', 'Scanner error reported by the engine'],
  ['not-fitted', 'Scanner or feeder not fitted'],
  ['not-started', 'Module not started'],
]);

const $ = (id) => document.getElementById(id);

const view = {
  instance: null, // the server's instance of the last state
  lastId: 0, // the id of the newest event drawn
  commands: null, // "open" or "token" from the state
  token: null, // accepted token, when commands need one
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

// ---- The state --------------------------------------------------------

function drawCondition(state) {
  const condition = typeof state.condition === 'string' ? state.condition : 'unknown';
  $('condition').dataset.condition = kConditions.has(condition) ? condition : 'unknown';
  $('condition-title').textContent = kConditions.get(condition) ?? `Condition: ${condition}`;
  $('condition-summary').textContent = typeof state.summary === 'string' ? state.summary : '';
  document.title = `${$('condition-title').textContent} · Scanner status`;
}

function drawFeeder(codes) {
  const active = new Set(codes);
  const lit = [];
  for (const spot of document.querySelectorAll('#feeder .spot')) {
    const code = Number(spot.dataset.code);
    const on = active.has(code);
    spot.classList.toggle('lit', on);
    if (on) lit.push(`${code} (${scenario.describeCode(code)})`);
  }
  $('feeder-caption').textContent = lit.length > 0 ? `Lit: ${lit.join(', ')}.` : 'Nothing lit.';
}

function drawErrors(errors) {
  const body = $('errors').tBodies[0];
  const rows = errors.map((error) => {
    const row = el('tr');
    row.append(
      el('td', 'code', error.code ?? ''),
      el('td', 'type', error.type ?? ''),
      el('td', 'mri', error.mri ?? ''),
      el('td', 'message', error.message ?? ''),
    );
    return row;
  });
  body.replaceChildren(...rows);
  $('errors').hidden = rows.length === 0;
  $('errors-empty').hidden = rows.length > 0;
}

function drawCodes(codes) {
  const items = codes.map((code) => {
    const item = el('li');
    item.dataset.code = String(code);
    item.append(el('span', 'code', code), el('span', 'what', scenario.describeCode(code)));
    return item;
  });
  $('codes').replaceChildren(...items);
  $('codes-empty').hidden = items.length > 0;
}

function drawState(state) {
  const codes = Array.isArray(state.codes) ? state.codes.filter(Number.isInteger) : [];
  const errors = Array.isArray(state.errors)
    ? state.errors.filter((e) => e && typeof e === 'object')
    : [];
  drawCondition(state);
  drawFeeder(codes);
  drawErrors(errors);
  drawCodes(codes);
  view.commands = state.commands === 'open' ? 'open' : 'token';
  drawControlsAccess();
}

// ---- The timeline -----------------------------------------------------

function clientOf(event) {
  if (!Number.isInteger(event.client)) return '—';
  return event.client === 0 ? 'client 0 (bridge)' : `client ${event.client}`;
}

// The event's fields other than its kind and client, as compact JSON text.
function detailOf(event) {
  const rest = {};
  for (const [key, value] of Object.entries(event)) {
    if (key !== 'event' && key !== 'client') rest[key] = value;
  }
  return Object.keys(rest).length > 0 ? JSON.stringify(rest) : '';
}

function drawEvent(message) {
  const event = message.event && typeof message.event === 'object' ? message.event : {};
  const item = el('li', 'entry');
  item.dataset.id = String(message.id);
  item.dataset.kind = typeof event.event === 'string' ? event.event : '';
  const time = el('time', 'time', typeof message.time === 'string' ? message.time : '');
  if (typeof message.time === 'string') time.dateTime = message.time;
  item.append(
    time,
    el('span', 'client', clientOf(event)),
    el('span', 'kind', item.dataset.kind || '(unnamed)'),
    el('code', 'detail', detailOf(event)),
  );
  const list = $('timeline');
  list.prepend(item);
  while (list.childElementCount > kTimelineLimit) list.lastElementChild.remove();
}

function resetTimeline() {
  $('timeline').replaceChildren();
  view.lastId = 0;
}

// ---- The event stream -------------------------------------------------

function showConnection(connection, text) {
  $('connection').dataset.connection = connection;
  $('connection').textContent = text;
}

function onState(raw) {
  let state;
  try {
    state = JSON.parse(raw);
  } catch {
    return;
  }
  if (!state || typeof state !== 'object') return;
  if (view.instance !== null && state.instance !== view.instance) {
    // A new server: its event ids start again, so the stream is opened anew
    // without the last id, and the old server's story is put away.
    view.instance = state.instance;
    resetTimeline();
    drawState(state);
    connect();
    return;
  }
  view.instance = state.instance;
  drawState(state);
  view.retryMs = kRetryFirstMs;
  showConnection('live', 'Live: updates arrive as they happen.');
}

function onEvent(raw) {
  let message;
  try {
    message = JSON.parse(raw);
  } catch {
    return;
  }
  if (!message || typeof message !== 'object' || !Number.isInteger(message.id)) return;
  // A stream reopened without the last id repeats what is already drawn.
  if (message.id <= view.lastId) return;
  view.lastId = message.id;
  drawEvent(message);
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
    showConnection('lost', 'Connection to the host lost; reconnecting…');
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
  const allowed = view.commands === 'open' || view.token !== null;
  $('controls').hidden = !allowed;
  $('token-panel').hidden = allowed || view.commands !== 'token';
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

function showAnswer(status, text) {
  $('answer-status').textContent = status;
  $('answer').textContent = text;
}

function describeAnswer({ status, body }) {
  if (body && typeof body === 'object') {
    const lines = [];
    for (const rejected of Array.isArray(body.rejected) ? body.rejected : []) {
      lines.push(`line ${rejected.line}: rejected: ${rejected.reason}`);
    }
    for (const event of Array.isArray(body.events) ? body.events : [])
      lines.push(JSON.stringify(event));
    const expectations = Array.isArray(body.expectations) ? body.expectations : [];
    for (const checked of expectations) {
      lines.push(`line ${checked.line}: expectation ${checked.held ? 'held' : 'NOT MET'}`);
      for (const shown of Array.isArray(checked.shown) ? checked.shown : [])
        lines.push(`  ${shown}`);
    }
    if (lines.length === 0) lines.push('(no events)');
    const unmet = expectations.filter((checked) => !checked.held).length;
    return {
      status:
        status !== 200
          ? `Rejected (HTTP ${status}).`
          : unmet !== 0
            ? `Done; ${unmet} of ${expectations.length} expectations not met.`
            : 'Done.',
      text: lines.join('\n'),
    };
  }
  return { status: `HTTP ${status}.`, text: String(body) };
}

async function send(lines) {
  showAnswer('Sending…', '');
  try {
    const answer = await post(lines);
    if (answer.status === 401) {
      forgetToken('The token is no longer accepted; enter it again.');
    }
    const { status, text } = describeAnswer(answer);
    showAnswer(status, text);
  } catch (error) {
    showAnswer('Not sent: the host cannot be reached.', String(error.message ?? error));
  }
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
      showAnswer(`Not sent: ${error.message}.`, '');
      return;
    }
    send(line);
  });
}

function buildJamBits() {
  const box = $('jam-bits');
  for (let bit = 0; bit < 16; ++bit) {
    const id = `jam-bit-${bit}`;
    const input = el('input');
    input.type = 'checkbox';
    input.id = id;
    input.value = String(bit);
    input.dataset.bit = String(bit);
    const code = scenario.kJamCodes.get(bit);
    const label = el('label', code ? 'bit known' : 'bit');
    label.htmlFor = id;
    label.append(
      input,
      el('span', 'name', `bit ${bit}`),
      el('span', 'where', code ? String(code) : `(${scenario.kUnknownJamCode})`),
    );
    box.append(label);
  }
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
  withForm('jam-form', () => scenario.jamLine(checkedBits()));
  $('jam-clear').addEventListener('click', () => {
    for (const input of document.querySelectorAll('#jam-bits input')) input.checked = false;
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

// ---- Start ------------------------------------------------------------

function start() {
  $('controls-heading').tabIndex = -1;
  wireControls();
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
