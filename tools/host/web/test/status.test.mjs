// SPDX-License-Identifier: Apache-2.0
// What the status page says of each condition and of each case in which it
// once said the wrong thing, in the system's Chromium against the built
// `raxas-host serve`: the headline and what is beneath it, axe-core's
// verdict, the layout with long texts and many errors, the stream's loss
// and the host's stop, the timeline, the page without JavaScript. Each
// test starts hosts of its own and waits for what the page draws.
//
// RAXAS_SCREENSHOTS=DIR writes the pictures of docs/status-page/ into DIR
// (scripts/browser-test.sh makes it absolute); without it they go to
// build/browser-test/status-page/.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  accessibility,
  launchBrowser,
  limitMs,
  openPage,
  pageWidth,
  repoRoot,
  startHost,
} from './harness.mjs';

const shots =
  process.env.RAXAS_SCREENSHOTS || path.join(repoRoot, 'build/browser-test/status-page');

let browser;
before(async () => {
  browser = await launchBrowser();
  fs.mkdirSync(shots, { recursive: true });
});
after(async () => {
  await browser?.close();
});

async function picture(page, name, { fullPage = false } = {}) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage });
}

// Runs `body` with a host and a page on it; closes both, and fails on
// anything that must not happen in a page (a dialog, an error on the
// console, a request off the host). `stopped` tells that the body stopped
// the host itself.
async function withPage({ host: hostOptions = {}, page: pageOptions = {} } = {}, body) {
  const host = await startHost(hostOptions);
  let opened;
  try {
    opened = await openPage(browser, host.url, pageOptions);
    await body({ host, ...opened });
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened?.context.close();
    const code = await host.stop();
    if (host.child.signalCode !== 'SIGKILL') {
      assert.equal(code, 0, `raxas-host exit code; stderr:\n${host.stderr}`);
    }
  }
}

const wait = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: limitMs });
const waitForText = (page, selector, text) =>
  wait(page, ([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);
const waitForTitle = (page, title) => waitForText(page, '#condition-title', title);
const live = (page) => wait(page, () => document.body.dataset.link === 'live');

// The conditions the headline shows, first to last.
function headline(page) {
  return page.evaluate(() => [
    document.getElementById('condition').dataset.condition,
    ...[...document.querySelectorAll('#condition-others .other')].map((li) => li.dataset.condition),
  ]);
}

// Waits until the page has drawn the host's state of now.
async function drawn(host, page) {
  const state = await host.state();
  await wait(
    page,
    (names) =>
      [
        document.getElementById('condition').dataset.condition,
        ...[...document.querySelectorAll('#condition-others .other')].map((li) => li.dataset.condition),
      ].join() === names,
    state.conditions.map((c) => c.condition).join(),
  );
  return state;
}

function litSpots(page) {
  return page.$$eval('#feeder .spot.lit', (spots) => spots.map((s) => Number(s.dataset.code)));
}

// A scan job from the feeder (or the platen), as a scan client makes it;
// resolves to its URL.
async function createJob(host, source = 'Feeder') {
  const settings =
    '<?xml version="1.0" encoding="UTF-8"?>' +
    '<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" ' +
    'xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.63</pwg:Version>' +
    `<pwg:InputSource>${source}</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>` +
    '<pwg:DocumentFormat>image/png</pwg:DocumentFormat></scan:ScanSettings>';
  const created = await fetch(new URL('/eSCL/ScanJobs', host.url), {
    method: 'POST',
    headers: { 'Content-Type': 'text/xml' },
    body: settings,
  });
  assert.equal(created.status, 201);
  return new URL(created.headers.get('location')).pathname;
}

async function esclState(host) {
  const text = await (await fetch(new URL('/eSCL/ScannerStatus', host.url))).text();
  return text.match(/<pwg:State>([^<]*)<\/pwg:State>/)[1];
}

async function noSeriousViolations(page, what) {
  const { serious, ran } = await accessibility(page);
  assert.deepEqual(serious, [], `${what}: ${JSON.stringify(serious)}`);
  assert.ok(ran.includes('color-contrast'), `${what}: axe-core ran no contrast check`);
  return ran;
}

// Every condition of the host, each on a host of its own: the headline
// names the first, the others beneath in the host's order, with the codes
// in the module's words; the live region says it; axe-core finds nothing
// serious; and its picture is taken.
const kConditionCases = [
  { name: 'ready', lines: '', title: 'Ready', conditions: ['ready'] },
  {
    name: 'not-started',
    lines: 'jam 4\nphase stopModule',
    title: 'Module not started',
    conditions: ['not-started'],
  },
  {
    name: 'engine-closed',
    lines: 'jam 4\nengine-close',
    title: 'Engine session closed',
    conditions: ['engine-closed', 'feeder-jam'],
    words: ['jam, bit 2 (300802)'],
  },
  {
    name: 'config-unreachable',
    lines: 'config reachable=no\nshutdown\nstart\njam 4',
    title: 'System configuration unreachable',
    conditions: ['config-unreachable'],
  },
  {
    name: 'not-fitted',
    lines: 'config adf=no\nshutdown\nstart',
    title: 'Scanner or feeder not fitted',
    conditions: ['not-fitted'],
    words: ['No document feeder is fitted'],
  },
  {
    name: 'cover-open',
    lines: 'cover 2\njam 4\nengine-error 0 "lamp failure"',
    title: 'Cover open',
    conditions: ['cover-open', 'feeder-jam', 'scanner-error'],
    words: ['feeder cover (310801)', 'jam, bit 2 (300802)', 'lamp failure'],
  },
  {
    name: 'feeder-jam',
    lines: 'subscribe\njam 0x0004',
    title: 'Feeder jam',
    conditions: ['feeder-jam'],
    words: ['jam, bit 2 (300802)'],
  },
  {
    name: 'feeder-jam-unnamed-place',
    lines: 'jam 0x0002',
    title: 'Feeder jam',
    conditions: ['feeder-jam'],
    words: ['jam at a place the table does not name (411111)'],
  },
  {
    name: 'feeder-alert',
    lines: 'alert 1',
    title: 'Feeder alert',
    conditions: ['feeder-alert'],
    words: ['feeder alert (300801)'],
  },
  {
    name: 'scanner-error',
    lines: 'engine-error 0 "lamp failure: the lamp did not reach its temperature"',
    title: 'Scanner error reported by the engine',
    conditions: ['scanner-error'],
    words: ['lamp failure: the lamp did not reach its temperature'],
  },
  {
    name: 'scan-job',
    job: true,
    title: 'Scan job in progress',
    conditions: ['scan-job'],
  },
];

test('each condition is headlined in its words, with the others beneath, and passes axe-core', async () => {
  for (const c of kConditionCases) {
    await withPage({}, async ({ host, page }) => {
      await live(page);
      if (c.lines) assert.equal((await host.command(`${c.lines}\n`)).status, 200, c.name);
      if (c.job) await createJob(host);
      const state = await drawn(host, page);
      assert.deepEqual(
        state.conditions.map((h) => h.condition),
        c.conditions,
        c.name,
      );
      await waitForTitle(page, c.title);
      assert.deepEqual(await headline(page), c.conditions, c.name);
      const header = await page.textContent('#condition');
      for (const words of c.words ?? []) assert.ok(header.includes(words), `${c.name}: ${words}`);
      assert.equal(await page.title(), `${c.title} · Scanner status`);
      await waitForText(
        page,
        '#announce',
        c.conditions.length > 1
          ? `${c.title}. Also: ${(await page.$$eval('#condition-others .title', (t) =>
              t.map((n) => n.textContent),
            )).join(', ')}.`
          : `${c.title}.`,
      );
      await noSeriousViolations(page, c.name);
      await picture(page, c.name);
    });
  }
});

// Observed: `shutdown`, `alert 1`, `start`, `jam 0x0001` gave "feeder-alert"
// for the jam's 300801, though the alert reached no subscription.
test('an alert that reached no subscription leaves 300801 the jam bit 0 it is', async () => {
  await withPage({}, async ({ page }) => {
    await live(page);
    await page.fill('#free-lines', 'shutdown\nalert 1\nstart\njam 0x0001\n');
    await page.click('#free-form button[type="submit"]');
    await waitForText(page, '#answer-status', 'Sent, but a line reached no one.');
    assert.match(
      await page.textContent('#answer'),
      /^line 2 \(alert 1\): reached no one: alert: no engine subscription of the module receives the record$/m,
    );
    await waitForTitle(page, 'Feeder jam');
    assert.deepEqual(await headline(page), ['feeder-jam']);
    assert.deepEqual(await page.$$eval('#condition-codes li', (l) => l.map((i) => i.textContent)), [
      'jam, bit 0 (300801)',
    ]);
    assert.equal(await page.textContent('#codes li .what'), 'jam, bit 0 (300801)');
  });
});

// Observed: `record 880 0100`, a short alert record: the module reports
// "Invalid size" (and reads an alert all the same); the page showed no report.
test("a short alert record: the page shows the module's report and what the module made of it", async () => {
  await withPage({}, async ({ host, page }) => {
    await live(page);
    assert.equal((await host.command('record 880 0100\n')).status, 200);
    await waitForTitle(page, 'Feeder alert');
    await waitForText(page, '#reports-summary', '1 fatal report, newest first:');
    assert.match(await page.textContent('#reports li'), /Invalid size/);
  });
});

// Observed: the configuration unreachable, then a jam: the module drops the
// jam and reports it, and the page said a green "Ready".
test('an unreachable configuration is never ready, and the jam the module dropped is not lit', async () => {
  await withPage({}, async ({ host, page }) => {
    await live(page);
    assert.equal((await host.command('config reachable=no\nshutdown\nstart\njam 4\n')).status, 200);
    await waitForTitle(page, 'System configuration unreachable');
    assert.deepEqual(await headline(page), ['config-unreachable']);
    assert.deepEqual(await litSpots(page), []);
    assert.match(await page.textContent('#feeder-caption'), /^The feeder's state is unknown\./);
    assert.notEqual(
      await page.$eval('#condition', (e) => getComputedStyle(e).backgroundColor),
      await page.evaluate(() => {
        const probe = document.createElement('div');
        probe.className = 'condition';
        probe.dataset.condition = 'ready';
        document.body.append(probe);
        const colour = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return colour;
      }),
    );
    assert.match(await page.textContent('#reports'), /unavailable/);
  });
});

// Observed: after `engine-close` nothing reaches the module, yet the page
// kept the jam as if known and "Clear the jam" answered "Done. (no events)".
test('after the engine closed the session the feeder is unknown, and clearing the jam says why it reached no one', async () => {
  await withPage({}, async ({ host, page }) => {
    await live(page);
    assert.equal((await host.command('jam 4\nengine-close\n')).status, 200);
    await waitForTitle(page, 'Engine session closed');
    assert.deepEqual(await headline(page), ['engine-closed', 'feeder-jam']);
    assert.match(await page.textContent('#feeder-caption'), /^The feeder's state is unknown\./);
    await page.click('#jam-clear');
    await waitForText(page, '#answer-status', 'Sent, but a line reached no one.');
    assert.equal(
      await page.textContent('#answer'),
      'line 1 (jam 0x0000): reached no one: jam: no engine subscription of the module receives the record\n' +
        'No client was told anything: nothing changed.',
    );
  });
});

// Observed: `start`, `subscribe`, `jam 4`, `shutdown`, `start` left error
// 2279993 listed beside "Ready".
test('a restarted module is ready with no error left from before', async () => {
  await withPage({}, async ({ host, page }) => {
    await live(page);
    assert.equal((await host.command('subscribe\njam 4\n')).status, 200);
    await waitForTitle(page, 'Feeder jam');
    await waitForText(page, '#errors-summary', '1 error: 1 feeder error.');
    assert.equal((await host.command('shutdown\nstart\n')).status, 200);
    await waitForTitle(page, 'Ready');
    await waitForText(page, '#errors-summary', 'No active errors.');
    assert.equal(await page.isVisible('#errors'), false);
    assert.deepEqual(await litSpots(page), []);
  });
});

// Observed: eSCL said Processing during a scan job while the page said "Ready".
test('a scan job in progress is headlined while eSCL says Processing, and ready once done', async () => {
  await withPage({}, async ({ host, page }) => {
    await live(page);
    const job = await createJob(host);
    await waitForTitle(page, 'Scan job in progress');
    assert.equal(await esclState(host), 'Processing');
    const next = await fetch(new URL(`${job}/NextDocument`, host.url));
    assert.equal(next.status, 200);
    await next.arrayBuffer();
    await waitForTitle(page, 'Ready');
    assert.equal(await esclState(host), 'Idle');
  });
});

// Observed: cover open and a jam together headlined only "Cover open", and
// an engine error's text never reached the headline.
test("cover and jam together: both are headlined, each with its codes, and the engine's text", async () => {
  await withPage({}, async ({ host, page }) => {
    await live(page);
    assert.equal(
      (await host.command('cover 2\njam 0x000C\nengine-error 0 "feed roller worn"\n')).status,
      200,
    );
    await drawn(host, page);
    assert.deepEqual(await headline(page), ['cover-open', 'feeder-jam', 'scanner-error']);
    assert.equal(await page.textContent('#condition-title'), 'Cover open');
    const jam = page.locator('#condition-others [data-condition="feeder-jam"] .held-codes li');
    assert.deepEqual(await jam.allTextContents(), ['jam, bit 2 (300802)', 'jam, bit 3 (300803)']);
    assert.equal(
      await page.textContent('#condition-others [data-condition="scanner-error"] .engine-texts'),
      'feed roller worn',
    );
    // The first in large type, the others smaller.
    const size = (selector) => page.$eval(selector, (e) => parseFloat(getComputedStyle(e).fontSize));
    assert.ok((await size('#condition-title')) > (await size('#condition-others .title')));
  });
});

// Observed: "Module not started" still showed a lit jam spot and an active error.
test('a module not started lights no spot and lists no error', async () => {
  await withPage({}, async ({ host, page }) => {
    await live(page);
    assert.equal((await host.command('subscribe\njam 4\n')).status, 200);
    await waitForTitle(page, 'Feeder jam');
    assert.equal((await host.command('phase stopModule\n')).status, 200);
    await waitForTitle(page, 'Module not started');
    assert.deepEqual(await litSpots(page), []);
    assert.equal(await page.textContent('#errors-summary'), 'No active errors.');
    assert.equal(await page.isVisible('#codes-empty'), true);
  });
});

const kClock = /^\d\d:\d\d:\d\d$/;

// Observed: after SIGTERM or a lost connection the page kept a red "Feeder
// jam" header and tab title with only a small badge, and both looked alike.
test('a host that stops says so with its shutdown phases; a lost connection is told apart', async () => {
  // The host stops: "host stopped at", the phases as they are confirmed.
  await withPage({}, async ({ host, page }) => {
    await live(page);
    assert.equal((await host.command('jam 4\n')).status, 200);
    await waitForTitle(page, 'Feeder jam');
    assert.equal(await host.stop(), 0);
    await wait(page, () =>
      document.querySelector('#condition-phases li:last-child')?.dataset.phase === 'terminateModule',
    );
    const title = await page.textContent('#condition-title');
    assert.match(title, /^host stopped at \d\d:\d\d:\d\d$/);
    assert.deepEqual(
      await page.$$eval('#condition-phases li', (l) => l.map((i) => i.dataset.phase)),
      ['stopModule', 'infraStopModule', 'disconnectModule', 'terminateModule'],
    );
    assert.equal(await page.getAttribute('#condition', 'data-condition'), 'stopping');
    assert.match(await page.title(), /^Host stopped at \d\d:\d\d:\d\d · Scanner status$/);
    await wait(page, () => document.getElementById('connection').dataset.connection === 'lost');
    assert.equal(await page.getAttribute('body', 'data-link'), 'stopped');
    await noSeriousViolations(page, 'stopped');
    await picture(page, 'host-stopped');
  });

  // The connection is lost: the host is gone without a word.
  await withPage({}, async ({ host, page }) => {
    await live(page);
    assert.equal((await host.command('jam 4\n')).status, 200);
    await waitForTitle(page, 'Feeder jam');
    await host.kill();
    await wait(page, () => /^connection lost at /.test(document.getElementById('condition-title').textContent));
    const title = await page.textContent('#condition-title');
    const [, at] = title.match(/^connection lost at (\d\d:\d\d:\d\d), retrying$/);
    assert.match(at, kClock);
    assert.match(await page.textContent('#last-update'), /^· last update \d\d:\d\d:\d\d$/);
    assert.equal(await page.getAttribute('body', 'data-link'), 'lost');
    assert.equal(await page.getAttribute('#condition', 'data-condition'), 'host-gone');
    assert.match(await page.title(), /^Connection lost at \d\d:\d\d:\d\d, retrying · Scanner status$/);
    // What the host said last is still there, beneath, greyed out.
    assert.deepEqual(await headline(page), ['host-gone', 'feeder-jam']);
    assert.equal(
      await page.$eval('.feeder', (e) => getComputedStyle(e).filter),
      'grayscale(1)',
    );
    await noSeriousViolations(page, 'lost');
    await picture(page, 'connection-lost');
  });
});

// A 5,000-character engine text (the condition's copy cut at 1 KiB, the
// error's whole), a 150-character MRI and 50 errors, at a phone's width:
// nothing is wider than the screen, the errors are counted and scroll in
// a box of their own that the keyboard reaches.
test('the layout holds long texts and 50 errors at phone width', async () => {
  const long = 'engine-text-without-a-break-'.repeat(180).slice(0, 5000);
  const mri = `/scanner/${'m'.repeat(141)}`;
  const lines = [`engine-error 0 "${long}"`, `add-error code=MRI mri=${mri} type=1 message=long-mri`];
  for (let i = 0; i < 47; ++i) lines.push(`add-error code=E${i} mri=/scanner type=1 message="error ${i}"`);
  lines.push('jam 4');
  await withPage({ page: { viewport: { width: 360, height: 740 } } }, async ({ host, page }) => {
    await live(page);
    assert.equal((await host.command(`${lines.join('\n')}\n`)).status, 200);
    await waitForText(
      page,
      '#errors-summary',
      '50 errors: 48 device errors, 1 scanner error reported by the engine, 1 feeder error.',
    );
    const state = await host.state();
    assert.equal(state.errors.length, 50);
    const width = await pageWidth(page);
    assert.ok(width <= 360, `the page is ${width} px wide`);
    // The error keeps the whole text, shown when opened; the headline's
    // copy is cut.
    const message = page.locator('#errors td.message details');
    assert.match(await message.locator('summary').textContent(), /… \(5,000 characters\)$/);
    assert.equal(await message.locator('.full').isVisible(), false);
    assert.equal(await message.locator('.full').textContent(), long);
    const box = await page.$eval('#errors-scroll', (e) => ({
      scrolls: e.scrollHeight > e.clientHeight,
      tabIndex: e.tabIndex,
      height: e.getBoundingClientRect().height,
    }));
    assert.ok(box.scrolls, 'the list scrolls');
    assert.equal(box.tabIndex, 0);
    assert.ok(box.height < 740, `the errors take ${box.height} px`);
    const texts = await page.$eval('#condition-others .engine-texts', (e) => ({
      scrolls: e.scrollHeight > e.clientHeight,
      tabIndex: e.tabIndex,
    }));
    assert.deepEqual(texts, { scrolls: true, tabIndex: 0 });
    const copy = await page.textContent('#condition-others .engine-texts p');
    assert.equal(copy, `${long.slice(0, 1024)}…`);
    const ran = await noSeriousViolations(page, 'fifty errors');
    assert.ok(ran.includes('scrollable-region-focusable'), 'axe-core checked the scroll regions');
    await picture(page, 'fifty-errors-phone', { fullPage: false });
    await page.locator('#errors-scroll').scrollIntoViewIfNeeded();
    await picture(page, 'fifty-errors-phone-list', { fullPage: false });
  });
});

// The first state fills space that was kept for it: the layout shifts the
// browser counts while the page loads and draws a jam (at a phone's width,
// as Lighthouse's mobile profile) stay within Lighthouse's 0.1.
test('the first state moves nothing: the space for it is kept', async () => {
  const host = await startHost({ scenario: 'subscribe\njam 0x0004\n' });
  const context = await browser.newContext({ viewport: { width: 412, height: 823 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(() => {
      window.layoutShifts = [];
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) {
          if (!entry.hadRecentInput) window.layoutShifts.push(entry.value);
        }
      }).observe({ type: 'layout-shift', buffered: true });
    });
    await page.goto(host.url);
    await waitForTitle(page, 'Feeder jam');
    await wait(page, () => document.querySelectorAll('#timeline .entry').length > 0);
    // Two frames later every shift of the drawing has been reported.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const shifts = await page.evaluate(() => window.layoutShifts);
    const total = shifts.reduce((a, b) => a + b, 0);
    assert.ok(total <= 0.1, `layout shifts ${JSON.stringify(shifts)}`);
  } finally {
    await context.close();
    assert.equal(await host.stop(), 0);
  }
});

test("the dark theme follows the system's preference and keeps its contrast", async () => {
  await withPage(
    { host: { scenario: 'cover 2\njam 4\n' }, page: { colorScheme: 'dark' } },
    async ({ page }) => {
      await waitForTitle(page, 'Cover open');
      const [background, ink] = await page.$eval('body', (b) => [
        getComputedStyle(b).backgroundColor,
        getComputedStyle(b).color,
      ]);
      const light = (rgb) => rgb.match(/\d+/g).slice(0, 3).reduce((a, b) => a + Number(b), 0) / 3;
      assert.ok(light(background) < 60 && light(ink) > 180, `${background} / ${ink}`);
      await noSeriousViolations(page, 'dark');
      await picture(page, 'dark');
    },
  );
});

// The live region speaks when the conditions that hold change, not when
// their codes or times do; no other part of the state is a live region.
test('the live region announces only a change of condition', async () => {
  await withPage({}, async ({ host, page }) => {
    await live(page);
    await waitForText(page, '#announce', 'Ready.');
    await page.evaluate(() => {
      window.announced = [];
      new MutationObserver(() => window.announced.push(document.getElementById('announce').textContent)).observe(
        document.getElementById('announce'),
        { childList: true, characterData: true, subtree: true },
      );
    });
    await host.command('jam 0x0004\n');
    await waitForText(page, '#announce', 'Feeder jam.');
    // Other codes of the same jam: the words change, the condition does not.
    await host.command('jam 0x000C\n');
    await wait(page, () => document.querySelectorAll('#condition-codes li').length === 2);
    await host.command('cover 2\n');
    await waitForText(page, '#announce', 'Cover open. Also: Feeder jam.');
    assert.deepEqual(await page.evaluate(() => window.announced), [
      'Feeder jam.',
      'Cover open. Also: Feeder jam.',
    ]);
    const regions = await page.$$eval('[aria-live], [role="status"], [role="alert"]', (nodes) =>
      nodes.map((n) => n.id),
    );
    assert.deepEqual(regions.sort(), ['announce', 'answer-status', 'token-result']);
  });
});

// A record redraws what it changes and leaves the rest of the page as it
// was: writing the same text or attribute again still counts as a change,
// for which the browser lays out and paints that part anew, in every open
// page. Each case sends lines to a page that shows a jam and names the only
// parts (by the id of the nearest element that has one) that may be written
// meanwhile; the timeline, its note and the time of the last update always
// may.
const kQuietCases = [
  {
    name: 'the same jam again: events, and no new state',
    lines: 'jam 0x0004\n',
    entries: 2,
    also: [],
  },
  {
    name: "a client's error: a new state under the same headline",
    lines: 'add-error code=E77 mri=/scanner type=1 message=quiet\n',
    entries: 2,
    errors: 'quiet',
    also: ['errors', 'errors-summary'],
  },
];

test('a record writes only the parts it changes', async () => {
  for (const c of kQuietCases) {
    await withPage({ host: { scenario: 'subscribe\njam 0x0004\n' } }, async ({ host, page }) => {
      await waitForTitle(page, 'Feeder jam');
      await live(page);
      const before = await page.evaluate(() => {
        window.written = new Set();
        const owner = (node) => {
          for (let n = node; n; n = n.parentNode) if (n.id) return n.id;
          return '(document)';
        };
        new MutationObserver((records) => {
          for (const r of records) window.written.add(owner(r.target));
        }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        return document.querySelectorAll('#timeline .entry').length;
      });
      assert.equal((await host.command(c.lines)).status, 200, c.name);
      await wait(page, (n) => document.querySelectorAll('#timeline .entry').length >= n, before + c.entries);
      if (c.errors) {
        await wait(page, (t) => document.querySelector('#errors tbody').textContent.includes(t), c.errors);
      }
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const written = await page.evaluate(() => [...window.written].sort());
      const allowed = new Set(['timeline', 'timeline-note', 'last-update', ...c.also]);
      assert.deepEqual(written.filter((id) => !allowed.has(id)), [], `${c.name}: ${written.join(', ')}`);
      assert.ok(written.includes('timeline'), `${c.name}: the timeline was drawn`);
    });
  }
});

// Without JavaScript the host's own page: the same state, rendered by the
// host, with the same security headers; never "Connecting…" for ever.
test('without JavaScript the host serves the plain status of the same state', async () => {
  const host = await startHost({ scenario: 'cover 2\njam 4\nengine-error 0 "<b>lamp</b> failure"\n' });
  const context = await browser.newContext({ javaScriptEnabled: false });
  try {
    const page = await context.newPage();
    const responses = [];
    page.on('response', (r) => responses.push(r));
    await page.goto(host.url);
    await page.waitForURL(/\/status\.html$/, { timeout: limitMs });
    assert.equal(await page.textContent('h1'), 'Cover open');
    const status = responses.find((r) => new URL(r.url()).pathname === '/status.html');
    const headers = status.headers();
    assert.match(headers['content-type'], /^text\/html/);
    assert.match(headers['content-security-policy'], /default-src 'none'/);
    assert.equal(headers['x-content-type-options'], 'nosniff');
    const state = await host.state();
    assert.deepEqual(
      await page.$$eval('#condition-others .other', (l) => l.map((i) => i.dataset.condition)),
      state.conditions.slice(1).map((c) => c.condition),
    );
    const text = await page.textContent('body');
    for (const words of ['feeder cover (310801)', 'jam, bit 2 (300802)', '<b>lamp</b> failure']) {
      assert.ok(text.includes(words), words);
    }
    assert.equal(await page.locator('b').count(), 0);
    await picture(page, 'no-javascript');
  } finally {
    await context.close();
  }
  // The plain page passes axe-core as well (axe-core itself needs scripts).
  const { context: checked, page } = await openPage(browser, new URL('/status.html', host.url).href);
  try {
    await noSeriousViolations(page, 'status.html');
  } finally {
    await checked.close();
    assert.equal(await host.stop(), 0);
  }
});

test('the timeline is in local time, in UTC on the toggle, and filtered by kind', async () => {
  await withPage({ page: { timezoneId: 'Asia/Kolkata' } }, async ({ host, page }) => {
    await live(page);
    await page.check('#jam-bit-2');
    await page.click('#jam-send');
    await waitForText(page, '#answer-status', 'Done.');
    await wait(page, () => document.querySelector('#timeline .entry.command') !== null);
    const first = () =>
      page.$eval('#timeline .entry.event', (e) => ({
        shown: e.querySelector('time').textContent,
        at: e.querySelector('time').dateTime,
      }));
    const local = await first();
    const at = new Date(local.at);
    // India is 5 h 30 min ahead of UTC, with no summer time.
    const shifted = new Date(at.getTime() + 330 * 60 * 1000);
    const hms = (d) => d.toISOString().slice(11, 23);
    assert.equal(local.shown, hms(shifted));
    await page.check('#utc');
    assert.equal((await first()).shown, `${hms(at)} UTC`);

    // The host's own client, and the page's own command.
    assert.ok(
      (await page.$$eval('#timeline .client', (c) => c.map((n) => n.textContent))).includes(
        "client 0 (the host's)",
      ),
    );
    const groups = async () =>
      page.$$eval('#timeline .entry', (entries) =>
        [...new Set(entries.filter((e) => e.offsetParent !== null).map((e) => e.dataset.group))].sort(),
      );
    assert.deepEqual(await groups(), ['commands', 'faults', 'phases']);
    await page.uncheck('#show-faults');
    assert.deepEqual(await groups(), ['commands', 'phases']);
    await page.uncheck('#show-phases');
    await page.uncheck('#show-commands');
    assert.deepEqual(await groups(), []);
    await page.check('#show-faults');
    assert.deepEqual(await groups(), ['faults']);
    await page.uncheck('#show-jobs');

    // A scan job's events are a kind of their own (the platen scans while
    // the feeder is jammed).
    const job = await createJob(host, 'Platen');
    await wait(page, () => document.querySelector('#timeline .entry[data-group="jobs"]') !== null);
    assert.deepEqual(await groups(), ['faults']);
    await page.check('#show-jobs');
    assert.deepEqual(await groups(), ['faults', 'jobs']);
    await fetch(new URL(`${job}/NextDocument`, host.url)).then((r) => r.arrayBuffer());
  });
});

test('the timeline exports what it holds as JSON Lines', async () => {
  await withPage({ host: { scenario: 'subscribe\n' } }, async ({ host, page }) => {
    await live(page);
    await page.click('#cover-open');
    await waitForText(page, '#answer-status', 'Done.');
    const { lastEventId } = await host.state();
    await wait(page, (id) => Number(document.querySelector('#timeline .entry.event')?.dataset.id) === id, lastEventId);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
    const text = fs.readFileSync(await download.path(), 'utf8');
    assert.match(download.suggestedFilename(), /^raxas-timeline-[0-9a-f]+\.jsonl$/);
    const lines = text.split('\n');
    assert.equal(lines.pop(), '');
    const records = lines.map((l) => JSON.parse(l));
    const ids = records.filter((r) => Number.isInteger(r.id)).map((r) => r.id);
    const held = await page.$$eval('#timeline .entry.event', (e) => e.map((n) => Number(n.dataset.id)).reverse());
    assert.deepEqual(ids, held);
    assert.ok(records.some((r) => r.event?.event === 'onErrorLocations' && r.event.codes?.[0] === 310801));
    const commands = records.filter((r) => r.command);
    assert.deepEqual(commands.map((r) => [r.command.lines, r.command.status, r.command.answer]), [
      ['cover 2', 200, 'Done.'],
    ]);
  });
});

test('the jam form starts from the current jam, and keeps what the user changed', async () => {
  await withPage({}, async ({ host, page }) => {
    await live(page);
    const checked = () =>
      page.$$eval('#jam-bits input:checked', (inputs) => inputs.map((i) => Number(i.dataset.bit)));
    assert.equal((await host.command('jam 0x000C\n')).status, 200);
    await waitForText(page, '#jam-from', 'Starts from the current jam: bit 2, 3.');
    assert.deepEqual(await checked(), [2, 3]);
    // The user's change stays while other news comes.
    await page.check('#jam-bit-4');
    assert.equal((await host.command('cover 2\n')).status, 200);
    await waitForTitle(page, 'Cover open');
    assert.deepEqual(await checked(), [2, 3, 4]);
    await page.click('#jam-send');
    await wait(page, () => document.getElementById('jam-from').textContent === 'Starts from the current jam: bit 2, 3, 4.');
    assert.deepEqual((await host.state()).codes, [310801, 300802, 300803, 300804]);
    // A jam at a place the table does not name: its bits are not known.
    assert.equal((await host.command('jam 0x0002\n')).status, 200);
    await waitForText(
      page,
      '#jam-from',
      'Starts from the current jam: jam at a place the table does not name (411111); its bits are not known.',
    );
    assert.deepEqual(await checked(), []);
  });
});

test('answers say in plain words what the clients were told', async () => {
  await withPage({ host: { scenario: 'subscribe\n' } }, async ({ page }) => {
    await live(page);
    await page.check('#jam-bit-2');
    await page.click('#jam-send');
    await waitForText(page, '#answer-status', 'Done.');
    const answer = (await page.textContent('#answer')).split('\n');
    assert.ok(answer.includes("client 0 (the host's) was told: jam, bit 2 (300802)"), answer.join('\n'));
    assert.ok(answer.includes('client 1 was told: 2279993 (feeder error)'), answer.join('\n'));
    await page.fill('#free-lines', '# a comment changes nothing\n');
    await page.click('#free-form button[type="submit"]');
    await waitForText(page, '#answer', 'No client was told anything: nothing changed.');
    assert.equal(await page.textContent('#answer-status'), 'Done.');
  });
});
