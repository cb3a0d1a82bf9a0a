#!/usr/bin/env node
// SPDX-License-Identifier: Apache-2.0
// How long an engine record takes to reach many status pages, beside how
// long it takes to reach a client of the scanner-error service, in one run.
//
//   node bench/page_fanout.mjs [--pages 100] [--rounds 40] [--cpu] [--browsers 1]
//                              [--bare spot|headline]
//
// Starts `raxas-host serve` ($RAXAS_HOST, else the release build) with one
// subscribed client and room for every page's event stream (--max-streams
// of the pages and a few more, --max-connections six for each of those: a
// page keeps as many as the browser opens to one host, its stream among them,
// until the host's idle timeout; the defaults, 32 streams, would leave most
// pages without one), opens the pages in the system's Chromium (each in a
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
//
// --cpu   also says where the processor time of a record goes: each round,
//         the run time of every thread of the browser's processes and the
//         host (/proc/<pid>/task/<tid>/schedstat) from just before the
//         command until 400 ms after the last page's frame, less the same
//         span with no command right after it; per record, by kind of
//         process (the browser, its GPU process, the renderers of the pages,
//         the renderers of each window's own top bar, ...) and by thread.
//         The readings are taken outside the timed span.
// --browsers N  the pages in N browsers (page i in browser i mod N), each
//         with its own browser, GPU and network processes: tells whether one
//         of those processes, shared by every page of one browser, holds
//         the pages back. On one machine the N browsers still share its
//         processors; it is not the figure of N viewers on N machines.
// --bare spot|headline  the pages are not the status page but the least a
//         page can do with a record, from the same event stream (the
//         browser is given the page at the host's address; its stream comes
//         from the host): `spot` lights one spot or darkens it; `headline`
//         also writes the condition's words and colour at the top and the
//         window's title, as the status page must. What they take is the
//         floor the browser and the machine set for any page that does that.

import fs from 'node:fs';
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
  console.log(
    'usage: node bench/page_fanout.mjs [--pages N] [--rounds N] [--cpu] [--browsers N] [--bare spot|headline]',
  );
  process.exit(0);
}
const pageCount = option('pages', 100);
const rounds = option('rounds', 40);
const browserCount = option('browsers', 1);
const cpu = process.argv.includes('--cpu');
const bareAt = process.argv.indexOf('--bare');
const bare = bareAt < 0 ? null : process.argv[bareAt + 1];
if (bare !== null && bare !== 'spot' && bare !== 'headline') {
  console.error('page_fanout: --bare needs spot or headline');
  process.exit(64);
}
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

// The page of --bare: the elements the benchmark waits for and one spot that
// each state event lights or darkens; with `headline`, also the condition's
// words and colour in a header as wide as the window, and the window's title.
function barePage(headline) {
  return `<!doctype html>
<html lang="en"><meta charset="utf-8"><title>Ready · Scanner status</title>
<style>
body { margin: 0; font-family: sans-serif; }
header { height: 168px; padding: 0 20px; color: #fff; background: #1b8238; }
header.jam { background: #b3241e; }
.spot { display: inline-block; margin: 20px; width: 16px; height: 16px; border-radius: 50%; background: #ccc; }
.spot.lit { background: #c00; }
</style>
<header id="condition"><p id="connection" data-connection="connecting"></p>
<h1 id="condition-title">Ready</h1></header>
<div id="feeder"><span class="spot"></span></div>
<script>
const headline = ${headline};
const spot = document.querySelector('#feeder .spot');
const source = new EventSource('/api/events');
source.addEventListener('open', () => {
  document.getElementById('connection').dataset.connection = 'live';
});
source.addEventListener('state', (e) => {
  const codes = (JSON.parse(e.data).codes ?? []).join();
  if (spot.dataset.code === codes) return;
  spot.dataset.code = codes;
  spot.className = codes === '' ? 'spot' : 'spot lit';
  if (!headline) return;
  const words = codes === '' ? 'Ready' : 'Feeder jam';
  document.getElementById('condition').className = codes === '' ? '' : 'jam';
  document.getElementById('condition-title').textContent = words;
  document.title = words + ' · Scanner status';
});
</script>
</html>`;
}

// ---- Processor time (--cpu) --------------------------------------------

// Every process below this one, with what it is: the kind of a Chromium
// process from its command line (which Chromium rewrites into one string),
// else the program's name.
function descendants() {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const mine = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (!mine.has(pid) && mine.has(parent)) {
        mine.add(pid);
        grew = true;
      }
    }
  }
  mine.delete(process.pid);
  return [...mine];
}

function processKind(pid) {
  const words = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
  if (!words[0].includes('chrom')) return path.basename(words[0]);
  const type = words.find((w) => w.startsWith('--type='))?.slice(7);
  if (!type) return 'browser';
  if (type === 'renderer') return words.includes('--top-chrome-webui') ? 'top-bar renderer' : 'page renderer';
  if (type === 'utility') {
    const sub = words.find((w) => w.startsWith('--utility-sub-type='));
    return sub ? sub.slice(19).replace(/^.*\.mojom\./, '') : 'utility';
  }
  return type;
}

// Milliseconds run so far by each "kind/thread" (thread names without
// their trailing numbers, summed over the processes of a kind).
function runTimes() {
  const times = new Map();
  for (const pid of descendants()) {
    try {
      const kind = processKind(pid);
      for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
        const thread = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim().replace(/\d+$/, '');
        const ran = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
        const key = `${kind}/${thread === 'chromium' ? 'main' : thread}`;
        times.set(key, (times.get(key) ?? 0) + ran);
      }
    } catch {
      // a process or thread gone meanwhile
    }
  }
  return times;
}

// Sums the run time of each key between two readings into `into`.
function addSpan(into, before, after) {
  for (const [key, ran] of after) into.set(key, (into.get(key) ?? 0) + ran - (before.get(key) ?? 0));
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

const loadAtStart = os.loadavg();
const streams = pageCount + 8; // the pages, the plain reader, reconnections
// Chromium opens at most six connections to one host for a browser context.
const kConnectionsPerPage = 6;
const host = await startHost({
  scenario: 'subscribe\n',
  args: ['--max-streams', String(streams), '--max-connections', String(kConnectionsPerPage * streams)],
});
const browsers = [];
const pages = [];
try {
  for (let i = 0; i < browserCount; ++i) browsers.push(await launchBrowser());
  for (let i = 0; i < pageCount; ++i) {
    const context = await browsers[i % browserCount].newContext({ viewport: { width: 800, height: 600 } });
    const page = await context.newPage();
    const address = bare ? new URL('/bench-bare-page', host.url).href : host.url;
    if (bare) {
      await page.route(address, (route) =>
        route.fulfill({
          status: 200,
          contentType: 'text/html; charset=utf-8',
          body: barePage(bare === 'headline'),
        }),
      );
    }
    const response = await page.goto(address);
    if (response?.status() !== 200) {
      throw new Error(`page ${i + 1}: GET ${address} answered ${response?.status()}: ${await page.content()}`);
    }
    pages.push(page);
  }
  await Promise.all(
    pages.map((page) =>
      page.waitForFunction(
        () =>
          document.getElementById('connection')?.dataset.connection === 'live' &&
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
  const busy = { record: new Map(), idle: new Map(), recordMs: 0, idleMs: 0 };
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
    const ranBefore = cpu ? runTimes() : null;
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
    if (cpu) {
      // The record's span ends 400 ms after the last frame, so that what the
      // record set off (rasterising, compositing, the browser's own frame)
      // is in it; the idle span after it is as long.
      await answered;
      await new Promise((resolve) => setTimeout(resolve, 400));
      const ranAfter = runTimes();
      busy.recordMs += now() - sent;
      addSpan(busy.record, ranBefore, ranAfter);
      const idleFrom = now();
      const idleBefore = runTimes();
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, idleFrom - sent - 20)));
      const idleAfter = runTimes();
      busy.idleMs += now() - idleFrom;
      addSpan(busy.idle, idleBefore, idleAfter);
    }
  }

  console.log(
    `${pageCount} ${bare ? `bare pages (--bare ${bare})` : 'pages'}, ${rounds} records; ` +
      'milliseconds from sending the command',
  );
  console.log(
    `load average (1, 5, 15 min) at the start: ${loadAtStart
      .map((l) => l.toFixed(1))
      .join(', ')}; at the end: ${os
      .loadavg()
      .map((l) => l.toFixed(1))
      .join(', ')}; on ${os.cpus().length} processors`,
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
  if (cpu) {
    // Per record: the record's span less the idle span, scaled to the
    // record's length.
    const scale = busy.recordMs / busy.idleMs;
    const net = [...busy.record].map(([key, ran]) => [key, (ran - (busy.idle.get(key) ?? 0) * scale) / rounds]);
    const byKind = new Map();
    for (const [key, ran] of net) {
      const kind = key.slice(0, key.indexOf('/'));
      byKind.set(kind, (byKind.get(kind) ?? 0) + ran);
    }
    const total = net.reduce((sum, [, ran]) => sum + ran, 0);
    console.log('');
    console.log(
      `processor time per record, ms (${browserCount} browser${browserCount > 1 ? 's' : ''}, ` +
        `spans of ${(busy.recordMs / rounds).toFixed(0)} ms, less idle): ${total.toFixed(0)} in all`,
    );
    console.log('| process | all its threads | per page |');
    console.log('|---|---|---|');
    for (const [kind, ran] of [...byKind].sort((a, b) => b[1] - a[1])) {
      if (ran >= 1) console.log(`| ${kind} | ${ran.toFixed(0)} | ${(ran / pageCount).toFixed(2)} |`);
    }
    console.log('| thread | ms | per page |');
    console.log('|---|---|---|');
    for (const [key, ran] of net.sort((a, b) => b[1] - a[1]).slice(0, 14)) {
      if (ran >= 1) console.log(`| ${key} | ${ran.toFixed(0)} | ${(ran / pageCount).toFixed(2)} |`);
    }
  }
  reader.destroy();
} finally {
  await Promise.all(browsers.map((browser) => browser.close()));
  const code = await host.stop();
  if (code !== 0) {
    console.error(`raxas-host exited ${code}:\n${host.stderr}`);
    process.exitCode = 1;
  }
}
