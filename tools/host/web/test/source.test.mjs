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

test('every file of the page is compiled into the program', () => {
  const cmake = fs.readFileSync(path.join(web, 'CMakeLists.txt'), 'utf8');
  const listed = cmake
    .match(/set\(RAXAS_WEB_FILES ([^)]*)\)/)[1]
    .trim()
    .split(/\s+/)
    .sort();
  assert.deepEqual(listed, files);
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
