// SPDX-License-Identifier: Apache-2.0
// The page's pure modules as the host serves them: the scenario lines of
// the controls, exact and unchanged through the host's own parser; the
// tables generated from the module's headers, which say what the module
// does; and the page's words.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { hostBinary, scratchFile, servedModules } from './harness.mjs';

const { scenario, tables, words } = await servedModules();

// The events of a replay of `lines` (between a start and a shutdown).
function replay(lines) {
  const file = scratchFile('replay.scenario', `start\nsubscribe\n${lines.join('\n')}\nshutdown\n`);
  return execFileSync(hostBinary(), [file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

const kQuoted = [
  ['plain', '"plain"'],
  ['', '""'],
  ['say "hi"', '"say \\"hi\\""'],
  ['back\\slash', '"back\\\\slash"'],
  ['a\nb\rc\td', '"a\\nb\\rc\\td"'],
  ['# not a comment', '"# not a comment"'],
  ['\u0000\u0001\u001f\u007f', '"\\x00\\x01\\x1F\\x7F"'],
  ['Ü', '"\\xC3\\x9C"'],
  ['</script>', '"</script>"'],
];

test('texts are quoted with the escapes of the scenario language', () => {
  for (const [text, quoted] of kQuoted)
    assert.equal(scenario.quote(text), quoted, JSON.stringify(text));
});

const kJamLines = [
  [[], 'jam 0x0000'],
  [[2], 'jam 0x0004'],
  [[0, 2, 3, 4, 6, 7], 'jam 0x00DD'],
  [[15], 'jam 0x8000'],
  [[1, 5], 'jam 0x0022'],
];

test('checked jam bits make one jam record', () => {
  for (const [bits, line] of kJamLines) assert.equal(scenario.jamLine(bits), line);
  assert.throws(() => scenario.jamLine([16]), RangeError);
  assert.throws(() => scenario.jamLine([-1]), RangeError);
});

test('the form lines of the controls', () => {
  assert.equal(scenario.coverLine(true), 'cover 2');
  assert.equal(scenario.coverLine(false), 'cover 0');
  assert.equal(scenario.alertLine(true), 'alert 1');
  assert.equal(scenario.alertLine(false), 'alert 0');
  assert.equal(scenario.engineResetLine(), 'session-event 3');
  assert.equal(scenario.engineErrorLine('0', 'lamp failure'), 'engine-error 0 "lamp failure"');
  assert.equal(
    scenario.addErrorLine({ code: '1234', mri: '/scanner', type: '1', message: 'own error' }),
    'add-error code="1234" mri="/scanner" type=1 message="own error"',
  );
  assert.equal(
    scenario.addErrorLine({ code: 'x y', mri: '/s', type: '-2', message: '' }),
    'add-error code="x y" mri="/s" type=-2',
  );
  assert.equal(scenario.removeErrorsLine({ type: '1', code: '' }), 'remove-errors type=1');
  assert.equal(
    scenario.removeErrorsLine({ type: '1', code: '1234' }),
    'remove-errors type=1 code="1234"',
  );
});

test('numbers outside the fields are refused before anything is sent', () => {
  for (const bad of ['', 'one', '1.5', '0x10', '2147483648', '-2147483649']) {
    assert.throws(() => scenario.engineErrorLine(bad, 'x'), RangeError, JSON.stringify(bad));
    assert.throws(() => scenario.removeErrorsLine({ type: bad }), RangeError, JSON.stringify(bad));
  }
  assert.equal(scenario.engineErrorLine(' 7 ', 'x'), 'engine-error 7 "x"');
});

const kRoundTrip = [
  'lamp failure',
  '<img src=x onerror=alert(1)>',
  'quote " backslash \\ hash # \\x41 end',
  'two\nlines\tand\ra return',
  '\u0001 control and \u007f delete',
  'Überhitzung ✓ 熱',
  ' leading and trailing blanks ',
];

test('every text comes back from the host exactly as it was typed', () => {
  // The module keeps one engine error at a time: each is removed before the next.
  const lines = ['start'];
  for (const text of kRoundTrip)
    lines.push(scenario.engineErrorLine(0, text), scenario.removeErrorsLine({ type: 2 }));
  lines.push('shutdown');
  const file = scratchFile('round-trip.scenario', `${lines.join('\n')}\n`);
  const out = execFileSync(hostBinary(), [file], { encoding: 'utf8' });
  const messages = out
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((e) => e.event === 'diagnostics')
    .map((e) => e.message);
  assert.deepEqual(messages, kRoundTrip);
});

// Each bit of the jam field alone, through the module: the codes it serves
// are those the page's table names for the bit, or the unknown place's.
test("the page's jam table is the module's: each bit gives the codes the table names", () => {
  const lines = [];
  for (let bit = 0; bit < tables.kJamFieldBits; ++bit) lines.push(scenario.jamLine([bit]), 'jam 0');
  const told = replay(lines)
    .filter((e) => e.event === 'onErrorLocations' && e.client === 1 && e.codes.length > 0)
    .map((e) => e.codes);
  const expected = [];
  for (let bit = 0; bit < tables.kJamFieldBits; ++bit) {
    const codes = tables.kJamTable.filter((row) => row.bit === bit).map((row) => row.code);
    expected.push(codes.length > 0 ? codes : [tables.kUnknownJamCode]);
  }
  assert.deepEqual(told, expected);
});

test("the controls' cover, alert and reset lines do what the module reads in them", () => {
  const events = replay([
    scenario.coverLine(true),
    scenario.alertLine(true),
    scenario.engineResetLine(),
    scenario.coverLine(true),
    scenario.coverLine(false),
  ]).filter((e) => e.event === 'onErrorLocations' && e.client === 1);
  assert.deepEqual(
    events.map((e) => e.codes),
    [[tables.kCoverCode], [tables.kAlertCode, tables.kCoverCode], [], [tables.kCoverCode], []],
  );
});

const kCodeWords = [
  [310801, {}, 'feeder cover (310801)'],
  [300802, {}, 'jam, bit 2 (300802)'],
  [300806, {}, 'jam, bit 7 (300806)'],
  [300801, {}, 'jam, bit 0 (300801)'],
  [300801, { alert: true }, 'feeder alert (300801)'],
  [411111, {}, 'jam at a place the table does not name (411111)'],
  [123456, {}, "a code the module's tables do not name (123456)"],
];

test('each location code is said with what it names', () => {
  for (const [code, options, text] of kCodeWords) {
    assert.equal(words.describeCode(code, options), text, `${code} ${JSON.stringify(options)}`);
  }
});

test('300801 is named by what the conditions make of it', () => {
  const state = (conditions) => ({ conditions });
  const jam = { condition: 'feeder-jam', codes: [300801] };
  const alert = { condition: 'feeder-alert', codes: [300801] };
  assert.equal(words.describeServedCode(300801, state([jam])), 'jam, bit 0 (300801)');
  assert.equal(words.describeServedCode(300801, state([alert])), 'feeder alert (300801)');
  assert.equal(
    words.describeServedCode(300801, state([jam, alert])),
    'jam, bit 0 (300801) and the feeder alert (300801)',
  );
});

test('errors are summed up by type, in the order of the types', () => {
  const errors = [
    ...Array.from({ length: 48 }, (_, i) => ({ code: `E${i}`, type: 1 })),
    { code: '2259992', type: 2 },
    { code: '2279993', type: 3 },
    { code: 'x', type: 9 },
  ];
  assert.equal(
    words.errorsSummary(errors),
    '51 errors: 48 device errors, 1 scanner error reported by the engine, 1 feeder error, 1 error of type 9.',
  );
  assert.equal(words.errorsSummary([]), 'No active errors.');
  assert.equal(words.errorsSummary([{ type: 3 }]), '1 error: 1 feeder error.');
});

test('the timeline tells when older events were dropped', () => {
  assert.equal(words.timelineNote(0, 0), 'No events yet.');
  assert.equal(words.timelineNote(25, 25), 'All 25 events since the host started, newest first.');
  assert.equal(words.timelineNote(1000, 1234), 'showing the last 1,000 of 1,234');
});

test('an answer whose line reached no one says so, and why', () => {
  const answer = {
    status: 200,
    body: {
      unreached: [{ line: 2, reason: 'jam: no engine subscription of the module receives the record' }],
      events: [],
    },
  };
  const said = words.describeAnswer(answer, { lines: ['cover 0', 'jam 0x0000'] });
  assert.equal(said.status, 'Sent, but a line reached no one.');
  assert.deepEqual(said.lines, [
    'line 2 (jam 0x0000): reached no one: jam: no engine subscription of the module receives the record',
    'No client was told anything: nothing changed.',
  ]);
  const done = words.describeAnswer({
    status: 200,
    body: { events: [{ event: 'onErrorLocations', client: 0, codes: [300802] }] },
  });
  assert.equal(done.status, 'Done.');
  assert.deepEqual(done.lines, ["client 0 (the host's) was told: jam, bit 2 (300802)"]);
  assert.deepEqual(words.describeAnswer({ status: 200, body: { events: [] } }).lines, [
    'No client was told anything: nothing changed.',
  ]);
});
