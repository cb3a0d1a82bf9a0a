// SPDX-License-Identifier: Apache-2.0
// What the browser tests share: the built `raxas-host serve`, started on a
// free loopback port and read line by line, and the system's Chromium,
// driven headless by playwright-core.
//
//   const host = await startHost({ scenario: 'subscribe\n' });
//   await host.waitForLine((e) => e.event === 'onErrorLocations', 'a location list');
//   const browser = await launchBrowser();
//   const { page, problems } = await openPage(browser, host.url);
//   ...
//   await host.stop();
//
// Everything waits for what happens (a line on standard output, the process's
// exit); the limits below only turn a hang into a failure that says what
// was awaited.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../../..');

const kLimitMs = 20000;

// The raxas-host to test: $RAXAS_HOST, or the dev build's.
export function hostBinary() {
  const binary = process.env.RAXAS_HOST || path.join(repoRoot, 'build/dev/bin/raxas-host');
  if (!fs.existsSync(binary)) {
    throw new Error(`${binary} does not exist: build it first (scripts/browser-test.sh does)`);
  }
  return binary;
}

// A scratch folder for one test's files, removed at the end of the process.
const scratchRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'raxas-page-test-'));
process.on('exit', () => fs.rmSync(scratchRoot, { recursive: true, force: true }));
let scratchCount = 0;
export function scratchFile(name, content) {
  const file = path.join(scratchRoot, `${++scratchCount}-${name}`);
  // Private, as the host asks of a token file.
  fs.writeFileSync(file, content, { mode: 0o600 });
  return file;
}

// Starts `raxas-host serve` on loopback; resolves once it has said where it
// listens. `port` 0 picks a free one; `scenario` is the text of a scenario
// file to replay after the start-up; `args` go before it.
export async function startHost({ port = 0, scenario, args = [] } = {}) {
  const argv = ['serve', '--listen', `127.0.0.1:${port}`, ...args];
  if (scenario !== undefined) argv.push(scratchFile('start.scenario', scenario));
  const child = spawn(hostBinary(), argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  const host = new Host(child);
  const listening = await host.waitForLine((e) => e.event === 'listening', 'the listening line');
  host.url = listening.url;
  host.origin = new URL(listening.url).origin;
  host.port = Number(new URL(listening.url).port);
  return host;
}

class Host {
  constructor(child) {
    this.child = child;
    this.lines = []; // every JSON object written on standard output
    this.stderr = '';
    this.exited = new Promise((resolve) =>
      child.on('exit', (code, signal) => resolve({ code, signal })),
    );
    this.exitCode = undefined;
    this.exited.then(({ code }) => {
      this.exitCode = code;
      this.#wake();
    });
    this.waiters = new Set();
    let pending = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const text = pending.slice(0, end);
        pending = pending.slice(end + 1);
        try {
          this.lines.push(JSON.parse(text));
        } catch {
          this.lines.push({ unparsed: text });
        }
      }
      this.#wake();
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
  }

  #wake() {
    for (const waiter of this.waiters) waiter();
  }

  // Resolves with the first line (from `from` on) for which `predicate`
  // holds, as soon as the host writes it.
  waitForLine(predicate, what, from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.lines.slice(from).find(predicate);
        if (found !== undefined) {
          done();
          resolve(found);
        } else if (this.exitCode !== undefined) {
          done();
          reject(
            new Error(
              `raxas-host exited (${this.exitCode}) before ${what}; stderr:\n${this.stderr}`,
            ),
          );
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(
          new Error(`no ${what} from raxas-host within ${kLimitMs} ms; stderr:\n${this.stderr}`),
        );
      }, kLimitMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      this.waiters.add(check);
      check();
    });
  }

  // Sends scenario lines as the page does; resolves to {status, body}.
  async command(lines, { token } = {}) {
    const headers = { 'Content-Type': 'text/x-raxas-scenario' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const response = await fetch(new URL('/api/commands', this.url), {
      method: 'POST',
      headers,
      body: lines,
    });
    return { status: response.status, body: await response.json() };
  }

  async state() {
    const response = await fetch(new URL('/api/state', this.url));
    if (response.status !== 200) throw new Error(`GET /api/state answered ${response.status}`);
    return response.json();
  }

  // SIGTERM, then the exit; resolves to the exit code.
  async stop() {
    if (this.exitCode === undefined) this.child.kill('SIGTERM');
    const { code } = await this.exited;
    return code;
  }

  // SIGKILL: the host is gone without a word, as when the network is.
  async kill() {
    if (this.exitCode === undefined) this.child.kill('SIGKILL');
    await this.exited;
  }
}

// The page's ES modules as the host serves them (the generated tables
// among them), in a folder of their own, so that node imports exactly what
// the browser gets: resolves to { words, scenario, tables }.
export async function servedModules() {
  const host = await startHost();
  try {
    const dir = path.join(scratchRoot, `modules-${++scratchCount}`);
    fs.mkdirSync(dir);
    for (const name of ['tables.js', 'words.js', 'scenario.js']) {
      const response = await fetch(new URL(`/${name}`, host.url));
      if (response.status !== 200) throw new Error(`GET /${name} answered ${response.status}`);
      fs.writeFileSync(path.join(dir, name), await response.text());
    }
    const load = (name) => import(pathToFileURL(path.join(dir, name)).href);
    return { tables: await load('tables.js'), words: await load('words.js'), scenario: await load('scenario.js') };
  } finally {
    await host.stop();
  }
}

// axe-core, as its package ships it, run in the page: resolves to the
// violations of impact serious or critical, and the ids of the rules that
// ran (to tell that a rule was applied at all).
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function accessibility(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const results = await page.evaluate(() => window.axe.run(document));
  const serious = results.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  const ran = [...results.passes, ...results.violations, ...results.incomplete].map((r) => r.id);
  return { serious, ran };
}

// How wide the page is, in CSS pixels, counting what would stick out of a
// panel: each panel contains its drawing (content-visibility: auto), so
// what is wider than the panel is cut off at its edge rather than widening
// the page. A panel's scrollWidth still has the width of its content (the
// browser lays a panel out of sight for the question), so the widest panel
// counts as far as its content reaches.
export async function pageWidth(page) {
  return page.evaluate(() => {
    let widest = document.documentElement.scrollWidth;
    for (const panel of document.querySelectorAll('.panel')) {
      if (panel.hidden) continue;
      const left = panel.getBoundingClientRect().left + window.scrollX;
      const rightBorder = panel.offsetWidth - panel.clientWidth - panel.clientLeft;
      widest = Math.max(widest, left + panel.clientLeft + panel.scrollWidth + rightBorder);
    }
    return Math.ceil(widest);
  });
}

// The first executable of that name on PATH.
function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

// The system's Chromium, headless. The sandbox cannot run as root, so it is
// turned off only then.
export async function launchBrowser() {
  const executablePath = onPath('chromium');
  if (!executablePath) throw new Error('chromium is not on PATH: scripts/deps.sh installs it');
  const args = [];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, headless: true, args });
}

// Opens the page in a context of its own. `problems` collects what must not
// happen: dialogs (each dismissed), errors on the console (a CSP violation
// is one), uncaught exceptions, and requests to anywhere but the host.
export async function openPage(
  browser,
  url,
  { viewport = { width: 1280, height: 900 }, ...options } = {},
) {
  const context = await browser.newContext({ viewport, ...options });
  const page = await context.newPage();
  const origin = new URL(url).origin;
  const problems = [];
  page.on('dialog', (dialog) => {
    problems.push(`dialog ${dialog.type()}: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on('console', (message) => {
    if (message.type() === 'error' && !isExpected(message)) {
      problems.push(`console error: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  page.on('request', (request) => {
    const requested = new URL(request.url());
    if (requested.origin !== origin) problems.push(`request off the host: ${request.url()}`);
  });
  const response = await page.goto(url);
  return { context, page, response, problems };
}

// What the browser logs as an error although the page works as meant: a
// failed event-stream connection while the host is down (the restart test
// causes it), and the answers 400 (rejected lines) and 401 (a wrong token)
// of the commands endpoint.
function isExpected(message) {
  const text = message.text();
  if (/Content Security Policy/i.test(text)) return false;
  if (/net::ERR_/.test(text)) return true;
  return /status of 40[01]/.test(text) && /\/api\/commands$/.test(message.location().url ?? '');
}

export const limitMs = kLimitMs;
