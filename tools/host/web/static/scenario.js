// SPDX-License-Identifier: Apache-2.0
// Lines of the scenario language that the page's controls send to
// POST /api/commands. Pure functions: the browser and the tests under node
// import the same module.
//
//   engineErrorLine(0, 'lamp "A" failed')  ->  engine-error 0 "lamp \"A\" failed"
//
// A text is always written in double quotes. The quote and the backslash are
// escaped, line breaks and tabs become \n \r \t, and every other byte outside
// printable ASCII (controls, DEL, each byte of a UTF-8 sequence) becomes
// \xHH, so that a line stays one line of ASCII whatever the user typed, and
// the parser decodes it to exactly the bytes of the text.

import * as tables from './tables.js';

const kEscapes = new Map([
  [0x22, '\\"'],
  [0x5c, '\\\\'],
  [0x0a, '\\n'],
  [0x0d, '\\r'],
  [0x09, '\\t'],
]);

// The text in double quotes, escaped for the scenario language.
export function quote(text) {
  const bytes = new TextEncoder().encode(String(text));
  let out = '"';
  for (const byte of bytes) {
    const escape = kEscapes.get(byte);
    if (escape !== undefined) {
      out += escape;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += String.fromCharCode(byte);
    } else {
      out += '\\x' + byte.toString(16).toUpperCase().padStart(2, '0');
    }
  }
  return out + '"';
}

// An integer in the range [min, max] from a form field's text; throws a
// RangeError that names the field otherwise.
export function integer(text, name, min, max) {
  const trimmed = String(text).trim();
  if (!/^-?[0-9]+$/.test(trimmed)) throw new RangeError(`${name} must be a whole number`);
  const value = Number(trimmed);
  if (!Number.isSafeInteger(value) || value < min || value > max) {
    throw new RangeError(`${name} must be between ${min} and ${max}`);
  }
  return value;
}

const kIntMin = -2147483648;
const kIntMax = 2147483647;

// What the controls' records carry: the cover record's open bit, as the
// module reads it; an alert record's field for "on" (any other than 0 is);
// and the engine's session callback without arguments, its reset, which
// clears the feeder's conditions.
export const kCoverOpenStatus = tables.kCoverOpenMask;
export const kCoverClosedStatus = 0;
export const kAlertOnField = 1;
export const kAlertOffField = 0;
export const kResetSessionEvent = 3;

export function coverLine(open) {
  return `cover ${open ? kCoverOpenStatus : kCoverClosedStatus}`;
}

// A jam record with the given bit numbers (0 to 15) set.
export function jamLine(bits) {
  let field = 0;
  for (const bit of bits) {
    if (!Number.isInteger(bit) || bit < 0 || bit >= tables.kJamFieldBits) {
      throw new RangeError(`no jam bit ${bit}`);
    }
    field |= 1 << bit;
  }
  const digits = tables.kJamFieldBits / 4;
  return 'jam 0x' + field.toString(16).toUpperCase().padStart(digits, '0');
}

export function alertLine(on) {
  return `alert ${on ? kAlertOnField : kAlertOffField}`;
}

// The engine's reset.
export function engineResetLine() {
  return `session-event ${kResetSessionEvent}`;
}

export function engineErrorLine(origin, text) {
  return `engine-error ${integer(origin, 'origin', kIntMin, kIntMax)} ${quote(text)}`;
}

export function addErrorLine({ code, mri, type, message }) {
  const number = integer(type, 'type', kIntMin, kIntMax);
  let line = `add-error code=${quote(code)} mri=${quote(mri)} type=${number}`;
  if (message !== undefined && message !== '') line += ` message=${quote(message)}`;
  return line;
}

export function removeErrorsLine({ type, code }) {
  let line = `remove-errors type=${integer(type, 'type', kIntMin, kIntMax)}`;
  if (code !== undefined && code !== '') line += ` code=${quote(code)}`;
  return line;
}
