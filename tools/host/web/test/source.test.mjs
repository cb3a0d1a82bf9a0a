// SPDX-License-Identifier: Apache-2.0
// The page's own files: what the browser tests cannot see from outside.
// Every file is compiled into the program, no script puts data in as markup,
// and nothing inline would need the security policy loosened.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const staticDir = path.join(web, 'static');
const files = fs.readdirSync(staticDir).sort();
const read = (name) => fs.readFileSync(path.join(staticDir, name), 'utf8');

const cmake = fs.readFileSync(path.join(web, 'CMakeLists.txt'), 'utf8');
const listed = (name) =>
  cmake
    .match(new RegExp(`set\\(${name} ([^)]*)\\)`))[1]
    .trim()
    .split(/\s+/)
    .sort();

test('every file of the page is compiled into the program', () => {
  assert.deepEqual(listed('RAXAS_WEB_FILES'), files);
  // The generated ones are written into the build tree, never kept here.
  for (const name of listed('RAXAS_WEB_GENERATED_FILES')) assert.ok(!files.includes(name), name);
});

// The module's headers are the one source of the location codes and of the
// jam table: the page's own files name none of them (tables.js, generated
// from the headers, does).
test('no file of the page writes a location code of its own', () => {
  const code = /\b(?:30080[0-9]|310801|411111)\b/;
  for (const name of files) {
    const lines = read(name).split('\n');
    lines.forEach((line, i) => assert.doesNotMatch(line, code, `${name}:${i + 1}`));
  }
});

test('no script turns text into markup or code', () => {
  const sinks = new RegExp(
    [
      '\\binnerHTML\\b',
      '\\bouterHTML\\b',
      'insertAdjacentHTML',
      'document\\.write',
      'createContextualFragment',
      '\\beval\\s*\\(',
      'new Function\\b',
    ].join('|'),
  );
  for (const name of files.filter((f) => f.endsWith('.js'))) {
    const lines = read(name).split('\n');
    lines.forEach((line, i) => assert.doesNotMatch(line, sinks, `${name}:${i + 1}`));
  }
});

test('the markup holds no inline script, style or handler', () => {
  for (const name of files.filter((f) => f.endsWith('.html') || f.endsWith('.svg'))) {
    const text = read(name);
    assert.doesNotMatch(text, /<script(?![^>]*\ssrc=)[^>]*>/i, `${name}: a script without src`);
    assert.doesNotMatch(text, /<style\b/i, `${name}: a style element`);
    assert.doesNotMatch(text, /\sstyle\s*=/i, `${name}: a style attribute`);
    assert.doesNotMatch(text, /\son[a-z]+\s*=/i, `${name}: an event handler attribute`);
    assert.doesNotMatch(
      text,
      /(?:src|href)\s*=\s*"(?:https?:)?\/\//i,
      `${name}: a file from elsewhere`,
    );
  }
});
