// SPDX-License-Identifier: Apache-2.0
// The page's scenario lines: exact texts for the controls, and texts that
// come back unchanged through the host's own parser.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import * as scenario from '../static/scenario.js';
import { hostBinary, scratchFile } from './harness.mjs';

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
