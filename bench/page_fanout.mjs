#!/usr/bin/env node
// SPDX-License-Identifier: Apache-2.0
// How long an engine record takes to reach many status pages, beside how
// long it takes to reach a client of the scanner-error service, in one run.
//
//   node bench/page_fanout.mjs [--pages 100] [--rounds 40]
//
// Starts `raxas-host serve` ($RAXAS_HOST, else the release build) with one
// subscribed client and room for every page's event stream (--max-streams
// of the pages and a few more, --max-connections four times that: the
// defaults, 32 streams, would leave most pages without one), opens the pages in the system's Chromium (each in a
// browser context of its own, so that each has its own connections and the
// browser's per-host connection limit does not queue the event streams),
// waits until every page shows the feeder ready, and then, each round, sends
// a jam record (alternately bit 2 and none) to POST /api/commands and takes:
//   client   until the host wrote client 1's onErrorLocations for it
//   answer   until the command's answer arrived
//   stream   until a plain reader of GET /api/events in this process had the
//            state event that shows the record
//   DOM      until the first and the last page's feeder drawing had
//            changed (a mutation observer in the page takes the time)
//   frame    until the last page had drawn a frame after that change
// Every time is from the moment before the command was sent, on the same
// clock (the epoch in milliseconds with sub-millisecond steps, which node and
// the pages share). Needs tools/host/web/test/node_modules (npm ci there).

import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { launchBrowser, repoRoot, startHost } from '../tools/host/web/test/harness.mjs';

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) return fallback;
  const value = Number(process.argv[at + 1]);
  if (!Number.isInteger(value) || value <= 0) {
    console.error(`page_fanout: --${name} needs a positive whole number`);
    process.exit(64);
  }
  return value;
}
if (process.argv.includes('--help')) {
  console.log('usage: node bench/page_fanout.mjs [--pages N] [--rounds N]');
  process.exit(0);
}
const pageCount = option('pages', 100);
const rounds = option('rounds', 40);
process.env.RAXAS_HOST ||= path.join(repoRoot, 'build/release/bin/raxas-host');

const now = () => performance.timeOrigin + performance.now();

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}
function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => v.toFixed(2);
  return { p50: f(quantile(sorted, 0.5)), p90: f(quantile(sorted, 0.9)), max: f(sorted.at(-1)) };
}

// In each page: the time of every change to the feeder drawing, and of the
// frame after it, tagged with the lit codes; benchWait(codes) resolves with
// the mark once its frame is drawn. Nothing polls, so the pages stay idle
// between records.
function watchFeeder() {
  const marks = [];
  const waiters = [];
  const stamp = () => performance.timeOrigin + performance.now();
  const lit = () =>
    [...document.querySelectorAll('#feeder .spot.lit')].map((s) => s.dataset.code).join();
  const settle = () => {
    for (let i = waiters.length - 1; i >= 0; --i) {
      const mark = marks.find((m) => m.codes === waiters[i].codes && m.frame !== null);
      if (mark) waiters.splice(i, 1)[0].resolve(mark);
    }
  };
  let last = lit();
  new MutationObserver(() => {
    const codes = lit();
    if (codes === last) return;
    last = codes;
    const mark = { codes, dom: stamp(), frame: null };
    marks.push(mark);
    requestAnimationFrame(() => {
      mark.frame = stamp();
      settle();
    });
  }).observe(document.getElementById('feeder'), {
    subtree: true,
    attributes: true,
    attributeFilter: ['class'],
  });
  window.benchClear = () => {
    marks.length = 0;
  };
  window.benchWait = (codes) =>
    new Promise((resolve) => {
      waiters.push({ codes, resolve });
      settle();
    });
}

// A plain reader of the event stream in this process, without a browser:
// calls `onState(state, time)` for every state event.
function readStates(url, onState) {
  return new Promise((resolve, reject) => {
    const request = http.get(new URL('/api/events', url), (response) => {
      if (response.statusCode !== 200) {
        reject(new Error(`GET /api/events answered ${response.statusCode}`));
        return;
      }
      response.setEncoding('utf8');
      let pending = '';
      response.on('data', (chunk) => {
        const time = now();
        pending += chunk;
        let end;
        while ((end = pending.indexOf('\n\n')) >= 0) {
          const frame = pending.slice(0, end);
          pending = pending.slice(end + 2);
          if (frame.startsWith('event: state\n'))
            onState(JSON.parse(frame.slice(frame.indexOf('data: ') + 6)), time);
        }
      });
      resolve(request);
    });
    request.on('error', reject);
  });
}

const streams = pageCount + 8; // the pages, the plain reader, reconnections
const host = await startHost({
  scenario: 'subscribe\n',
  args: ['--max-streams', String(streams), '--max-connections', String(4 * streams)],
});
const browser = await launchBrowser();
const pages = [];
try {
  for (let i = 0; i < pageCount; ++i) {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    const page = await context.newPage();
    await page.goto(host.url);
    pages.push(page);
  }
  await Promise.all(
    pages.map((page) =>
      page.waitForFunction(
        () =>
          document.getElementById('connection').dataset.connection === 'live' &&
          document.getElementById('condition-title').textContent === 'Ready',
        undefined,
        { timeout: 60000 },
      ),
    ),
  );
  await Promise.all(pages.map((page) => page.evaluate(watchFeeder)));
  let streamWaiter = null;
  const reader = await readStates(host.url, (state, time) => {
    if (streamWaiter && state.codes.join() === streamWaiter.codes) {
      streamWaiter.resolve(time);
      streamWaiter = null;
    }
  });

  const results = { client: [], answer: [], stream: [], first: [], dom: [], frame: [] };
  for (let round = 0; round < rounds; ++round) {
    const jam = round % 2 === 0;
    const codes = jam ? '300802' : '';
    const from = host.lines.length;
    await Promise.all(pages.map((page) => page.evaluate(() => window.benchClear())));
    // Every page waits before the command goes, so that nothing is asked of
    // the pages or of this process while the record travels.
    const streamed = new Promise((resolve) => {
      streamWaiter = { codes, resolve };
    });
    const drawn = Promise.all(
      pages.map((page) => page.evaluate((c) => window.benchWait(c), codes)),
    );
    await Promise.all(
      pages.map((page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)))),
    );
    const sent = now();
    const notified = host
      .waitForLine(
        (e) => e.event === 'onErrorLocations' && e.client === 1 && e.codes?.join() === codes,
        'the client notification',
        from,
      )
      .then(now);
    const answered = fetch(new URL('/api/commands', host.url), {
      method: 'POST',
      headers: { 'Content-Type': 'text/x-raxas-scenario' },
      body: jam ? 'jam 0x0004\n' : 'jam 0\n',
    }).then(async (response) => {
      if (response.status !== 200) throw new Error(`the command was answered ${response.status}`);
      await response.text();
      return now();
    });
    const marks = await drawn;
    results.client.push((await notified) - sent);
    results.answer.push((await answered) - sent);
    results.stream.push((await streamed) - sent);
    results.first.push(Math.min(...marks.map((m) => m.dom)) - sent);
    results.dom.push(Math.max(...marks.map((m) => m.dom)) - sent);
    results.frame.push(Math.max(...marks.map((m) => m.frame)) - sent);
  }

  console.log(`${pageCount} pages, ${rounds} records; milliseconds from sending the command`);
  console.log(
    `load average at the end (1, 5, 15 min): ${os
      .loadavg()
      .map((l) => l.toFixed(1))
      .join(', ')} on ${os.cpus().length} processors`,
  );
  console.log('| until | p50 | p90 | max |');
  console.log('|---|---|---|---|');
  const rows = [
    ["the service client was notified (client 1, on the host's standard output)", results.client],
    ["the command's answer arrived", results.answer],
    ['a plain event-stream reader (this process, no browser) had the new state', results.stream],
    [`the first of ${pageCount} pages had changed its drawing (DOM)`, results.first],
    [`the last of ${pageCount} pages had changed its drawing (DOM)`, results.dom],
    [`the last of ${pageCount} pages had drawn the next frame`, results.frame],
  ];
  for (const [what, values] of rows) {
    const s = summary(values);
    console.log(`| ${what} | ${s.p50} | ${s.p90} | ${s.max} |`);
  }
  reader.destroy();
} finally {
  await browser.close();
  const code = await host.stop();
  if (code !== 0) {
    console.error(`raxas-host exited ${code}:\n${host.stderr}`);
    process.exitCode = 1;
  }
}
