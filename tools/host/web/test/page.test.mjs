// SPDX-License-Identifier: Apache-2.0
// The status page in the system's Chromium, against the built
// `raxas-host serve`. Each test starts a host of its own and waits for what
// the page draws, never for a time.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import {
  launchBrowser,
  limitMs,
  openPage,
  pageWidth,
  scratchFile,
  startHost,
} from './harness.mjs';

const kCsp =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; " +
  "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Runs `body` with a host and a page on it; closes both, and fails on
// anything that must not happen in a page (a dialog, an error on the
// console, a request off the host).
async function withPage({ host: hostOptions = {}, viewport } = {}, body) {
  const host = await startHost(hostOptions);
  let opened;
  try {
    opened = await openPage(browser, host.url, { viewport });
    await body({ host, ...opened });
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened?.context.close();
    assert.equal(await host.stop(), 0, `raxas-host exit code; stderr:\n${host.stderr}`);
  }
}

function waitForText(page, selector, text) {
  return page.waitForFunction(
    ([s, t]) => document.querySelector(s)?.textContent === t,
    [selector, text],
    { timeout: limitMs },
  );
}

function waitForCondition(page, title) {
  return waitForText(page, '#condition-title', title);
}

// The codes whose spots are lit in the feeder drawing, in document order.
function litSpots(page) {
  return page.$$eval('#feeder .spot.lit', (spots) => spots.map((s) => Number(s.dataset.code)));
}

function waitForLit(page, codes) {
  return page.waitForFunction(
    (expected) =>
      [...document.querySelectorAll('#feeder .spot.lit')]
        .map((s) => Number(s.dataset.code))
        .sort()
        .join() === expected,
    [...codes].sort().join(),
    { timeout: limitMs },
  );
}

test('the page comes with its security policy and asks nothing of other origins', async () => {
  await withPage({}, async ({ response, page }) => {
    assert.equal(response.status(), 200);
    const headers = response.headers();
    assert.equal(headers['content-security-policy'], kCsp);
    assert.equal(headers['x-content-type-options'], 'nosniff');
    await waitForCondition(page, 'Ready');
    assert.equal(await page.textContent('#connection-state'), 'Live');
  });
});

test('a jam from the controls says feeder jam and lights its spot; clearing it, ready', async () => {
  await withPage({}, async ({ host, page }) => {
    await waitForCondition(page, 'Ready');
    assert.deepEqual(await litSpots(page), []);

    await page.check('#jam-bit-2');
    await page.click('#jam-send');
    await waitForCondition(page, 'Feeder jam');
    await waitForLit(page, [300802]);
    assert.deepEqual(await page.$$eval('#codes li', (items) => items.map((i) => i.dataset.code)), [
      '300802',
    ]);
    assert.equal(await page.textContent('#feeder-caption'), 'Lit: jam, bit 2 (300802).');
    assert.equal((await host.state()).condition, 'feeder-jam');

    await page.click('#jam-clear');
    await waitForCondition(page, 'Ready');
    await waitForLit(page, []);
    assert.equal(await page.isVisible('#codes-empty'), true);
    assert.equal((await host.state()).condition, 'ready');
  });
});

// Each condition the host can be in, reached from the one before, with the
// words the page says for it. The module reads its configuration when it
// connects: a change is its own after a restart.
const kConditionCases = [
  { lines: 'jam 0x0004', condition: 'feeder-jam', title: 'Feeder jam' },
  { lines: 'jam 0\ncover 2', condition: 'cover-open', title: 'Cover open' },
  { lines: 'cover 0\nalert 1', condition: 'feeder-alert', title: 'Feeder alert' },
  {
    lines: 'alert 0\nengine-error 0 "lamp failure"',
    condition: 'scanner-error',
    title: 'Scanner error reported by the engine',
  },
  {
    lines: 'remove-errors type=2\nconfig adf=no\nshutdown\nstart',
    condition: 'not-fitted',
    title: 'Scanner or feeder not fitted',
  },
  {
    lines: 'config adf=yes scanner=no\nshutdown\nstart',
    condition: 'not-fitted',
    title: 'Scanner or feeder not fitted',
  },
  {
    lines: 'config scanner=yes\nphase stopModule',
    condition: 'not-started',
    title: 'Module not started',
  },
  { lines: 'shutdown\nstart', condition: 'ready', title: 'Ready' },
];

test('every condition is said in words and colour, and announced', async () => {
  await withPage({}, async ({ host, page }) => {
    await waitForCondition(page, 'Ready');
    assert.equal(await page.getAttribute('#announce', 'aria-live'), 'polite');
    const colours = new Map([
      ['ready', await page.$eval('#condition', (e) => getComputedStyle(e).backgroundColor)],
    ]);
    for (const { lines, condition, title } of kConditionCases) {
      assert.equal((await host.command(`${lines}\n`)).status, 200, lines);
      await waitForCondition(page, title);
      const state = await host.state();
      assert.equal(state.condition, condition, lines);
      // The host's words; for a scanner error, the engine's text.
      const said = condition === 'scanner-error' ? state.conditions[0].messages[0] : state.summary;
      await page.waitForFunction(
        (words) => document.getElementById('condition').textContent.includes(words),
        said,
        { timeout: limitMs },
      );
      assert.equal(await page.getAttribute('#condition', 'data-condition'), condition);
      await waitForText(page, '#announce', `${title}.`);
      colours.set(
        condition,
        await page.$eval('#condition', (e) => getComputedStyle(e).backgroundColor),
      );
    }
    // Ready and the four faults each have a colour of their own.
    const faults = ['ready', 'feeder-jam', 'cover-open', 'feeder-alert', 'scanner-error'].map((c) =>
      colours.get(c),
    );
    assert.equal(new Set(faults).size, faults.length, JSON.stringify([...colours]));
  });
});

// Jam fields sent from outside the page (another user of the API): the
// page lights exactly the spots of the location codes the host serves.
const kJamCases = [
  { field: '0x0004', codes: [300802] },
  { field: '0x00DD', codes: [300801, 300802, 300803, 300804, 300805, 300806] },
  { field: '0x0085', codes: [300801, 300802, 300806] },
  { field: '0x0002', codes: [411111] },
  { field: '0x0024', codes: [300802] },
];

test('each jam field lights the spots of its location codes', async () => {
  await withPage({}, async ({ host, page }) => {
    await waitForCondition(page, 'Ready');
    for (const { field, codes } of kJamCases) {
      const answer = await host.command(`jam ${field}\n`);
      assert.equal(answer.status, 200, `jam ${field}`);
      await waitForLit(page, codes);
      await waitForCondition(page, 'Feeder jam');
      assert.deepEqual((await host.state()).codes, codes, `jam ${field}`);
    }
    await host.command('session-event 3\n');
    await waitForCondition(page, 'Ready');
    await waitForLit(page, []);
  });
});

test('the cover control, from the keyboard, opens the cover for page, API and client', async () => {
  await withPage({ host: { scenario: 'subscribe\n' } }, async ({ host, page }) => {
    await waitForCondition(page, 'Ready');
    const before = host.lines.length;

    // Tab until the control has the focus; every control is on the way.
    const focused = new Set();
    for (let presses = 0; presses < 200; ++presses) {
      await page.keyboard.press('Tab');
      const id = await page.evaluate(() => document.activeElement?.id ?? '');
      focused.add(id);
      if (id === 'cover-open') break;
    }
    assert.ok(focused.has('cover-open'), 'the cover control is reachable with Tab');
    await page.keyboard.press('Enter');

    await waitForCondition(page, 'Cover open');
    await waitForLit(page, [310801]);
    const state = await host.state();
    assert.equal(state.condition, 'cover-open');
    assert.deepEqual(state.codes, [310801]);
    assert.ok(
      state.errors.some((e) => e.code === '2279993' && e.type === 3),
      JSON.stringify(state.errors),
    );
    await host.waitForLine(
      (e) => e.event === 'onErrorLocations' && e.client === 1 && e.codes?.join() === '310801',
      'onErrorLocations [310801] to client 1',
      before,
    );
    await host.waitForLine(
      (e) => e.event === 'onErrorLocations' && e.client === 0 && e.codes?.join() === '310801',
      "onErrorLocations [310801] to the host's own client",
      before,
    );

    await page.focus('#cover-close');
    await page.keyboard.press('Enter');
    await waitForCondition(page, 'Ready');
  });
});

test('the alert controls and the engine reset drive the feeder conditions', async () => {
  await withPage({}, async ({ host, page }) => {
    await waitForCondition(page, 'Ready');
    await page.click('#alert-on');
    await waitForCondition(page, 'Feeder alert');
    await waitForLit(page, [300801]);
    await page.click('#alert-off');
    await waitForCondition(page, 'Ready');

    // The engine's reset clears the cover, the jam and the alert together.
    await page.click('#cover-open');
    await waitForCondition(page, 'Cover open');
    await page.check('#jam-bit-3');
    await page.click('#jam-send');
    await waitForLit(page, [310801, 300803]);
    await page.click('#alert-on');
    await waitForLit(page, [300801, 310801, 300803]);
    await page.click('#engine-reset');
    await waitForCondition(page, 'Ready');
    await waitForLit(page, []);
    assert.deepEqual((await host.state()).codes, []);
  });
});

test('every control can be reached with the keyboard alone', async () => {
  await withPage({}, async ({ page }) => {
    await waitForCondition(page, 'Ready');
    const controls = await page.$$eval(
      '#controls button, #controls input, #controls textarea',
      (nodes) => nodes.map((n) => n.id),
    );
    const focused = new Set();
    for (let presses = 0; presses < controls.length + 20; ++presses) {
      await page.keyboard.press('Tab');
      focused.add(await page.evaluate(() => document.activeElement?.id ?? ''));
    }
    assert.deepEqual(
      controls.filter((id) => !focused.has(id)),
      [],
    );
  });
});

// Texts that must reach the engine and come back exactly: markup, a closing
// script tag, the scenario language's quote and escape characters, line
// breaks and tabs, and text outside ASCII. (A text field turns a carriage
// return into a line break; the scenario tests send one through the host.)
const kHostileTexts = [
  '<img src=x onerror=alert(1)>',
  '</script><script>alert(2)</script>',
  'quote " backslash \\ hash # \\x41 end',
  'two\nlines\tand a tab',
  'Überhitzung ✓ 熱',
];

test('outside text shows literally and runs nothing', async () => {
  await withPage({}, async ({ host, page, problems }) => {
    await waitForCondition(page, 'Ready');
    await page.fill('#remove-errors-type', '2');
    for (const text of kHostileTexts) {
      // The module keeps one engine error at a time: the last goes first.
      await page.click('#remove-errors-form button[type="submit"]');
      await waitForText(page, '#answer-status', 'Done.');
      await page.fill('#engine-error-text', text);
      await page.click('#engine-error-form button[type="submit"]');
      await waitForText(page, '#answer-status', 'Done.');
      await page.waitForFunction(
        (t) =>
          [...document.querySelectorAll('#errors td.message')].some((td) => td.textContent === t),
        text,
        { timeout: limitMs },
      );
      assert.ok(
        (await host.state()).errors.some((e) => e.message === text),
        JSON.stringify(text),
      );
    }
    await waitForCondition(page, 'Scanner error reported by the engine');
    // The timeline shows the diagnostics' messages as text too.
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll('#timeline .detail')].some((d) =>
          d.textContent.includes('<img src=x onerror=alert(1)>'),
        ),
      undefined,
      { timeout: limitMs },
    );
    assert.equal(await page.locator('main img, main script').count(), 0);
    assert.equal(await page.evaluate(() => document.scripts.length), 1);
    assert.deepEqual(problems, []);
  });
});

test("a client's error is added and removed from the controls", async () => {
  await withPage({}, async ({ host, page }) => {
    await waitForCondition(page, 'Ready');
    await page.fill('#add-error-code', 'E 42');
    await page.fill('#add-error-mri', '/scanner/lamp');
    await page.fill('#add-error-type', '1');
    await page.fill('#add-error-message', 'own "error"');
    await page.click('#add-error-form button[type="submit"]');
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll('#errors tbody tr')].some(
          (row) =>
            [...row.cells].map((c) => c.textContent).join('|') ===
            'E 42|1|/scanner/lamp|own "error"',
        ),
      undefined,
      { timeout: limitMs },
    );
    assert.deepEqual((await host.state()).errors, [
      { code: 'E 42', message: 'own "error"', mri: '/scanner/lamp', type: 1 },
    ]);

    await page.fill('#remove-errors-type', '1');
    await page.fill('#remove-errors-code', 'E 42');
    await page.click('#remove-errors-form button[type="submit"]');
    await waitForText(page, '#errors-summary', 'No active errors.');
    assert.equal(await page.isVisible('#errors'), false);
    assert.deepEqual((await host.state()).errors, []);
  });
});

test('a rejected line comes back with its number and reason', async () => {
  await withPage({}, async ({ page }) => {
    await waitForCondition(page, 'Ready');
    await page.fill('#free-lines', 'jam 0x0004\nno-such-command 1\n');
    await page.click('#free-form button[type="submit"]');
    await page.waitForFunction(
      () => document.getElementById('answer').textContent.startsWith('line 2: rejected: '),
      undefined,
      { timeout: limitMs },
    );
    assert.match(await page.textContent('#answer-status'), /^Rejected \(HTTP 400\)\.$/);
  });
});

test('expect lines come back held or not met, with what came instead', async () => {
  await withPage({}, async ({ page }) => {
    await waitForCondition(page, 'Ready');
    await page.fill(
      '#free-lines',
      'subscribe\njam 0x0004\nexpect onErrorLocations client=1 codes=[300802]\n' +
        'expect codes client=1 [300803]\njam 0\n',
    );
    await page.click('#free-form button[type="submit"]');
    await waitForText(page, '#answer-status', 'Done; 1 of 2 expectations not met.');
    const answer = await page.textContent('#answer');
    assert.match(answer, /^line 3: expectation held$/m);
    assert.match(answer, /^line 4: expectation NOT MET$/m);
    assert.match(answer, /^  - codes client=1 \[300803\]$/m);
    assert.match(answer, /^  \+ codes client=1 \[300802\]$/m);
  });
});

test('the timeline holds the events in order, newest first, and keeps the last 1,000', async () => {
  await withPage({ host: { scenario: 'subscribe\n' } }, async ({ host, page }) => {
    await waitForCondition(page, 'Ready');
    const answer = await host.command(
      'jam 0x0004\ncover 2\ncover 0\nengine-error 0 "lamp"\njam 0\n',
    );
    assert.equal(answer.status, 200);
    assert.ok(answer.body.events.length >= 10, JSON.stringify(answer.body));
    const last = answer.body.events.at(-1);

    // The page has drawn the batch once its newest entry is the batch's last.
    const state = await host.state();
    await page.waitForFunction(
      (id) => Number(document.querySelector('#timeline .entry')?.dataset.id) === id,
      state.lastEventId,
      { timeout: limitMs },
    );
    const entries = await page.$$eval('#timeline .entry', (items) =>
      items.map((i) => ({
        id: Number(i.dataset.id),
        time: i.querySelector('time').dateTime,
        client: i.querySelector('.client').textContent,
        kind: i.dataset.kind,
      })),
    );
    for (let i = 1; i < entries.length; ++i) {
      assert.ok(entries[i - 1].id > entries[i].id, `ids descend at ${i}`);
      assert.ok(entries[i - 1].time >= entries[i].time, `times descend at ${i}`);
    }
    // Oldest first, the page's entries end with the batch's events, in the
    // order of the answer.
    const drawn = entries.reverse().slice(-answer.body.events.length);
    const clientText = (e) =>
      Number.isInteger(e.client) ? `client ${e.client}${e.client === 0 ? " (the host's)" : ''}` : '—';
    assert.deepEqual(
      drawn.map((e) => [e.kind, e.client]),
      answer.body.events.map((e) => [e.event, clientText(e)]),
    );
    assert.equal(last.event, drawn.at(-1).kind);

    // Many more events than the timeline keeps: it keeps exactly the newest.
    const many = Array.from({ length: 300 }, (_, i) => (i % 2 === 0 ? 'jam 0x0004' : 'jam 0')).join(
      '\n',
    );
    assert.equal((await host.command(many)).status, 200);
    const after = await host.state();
    assert.ok(after.lastEventId > 1000, `only ${after.lastEventId} events`);
    await page.waitForFunction(
      (id) => Number(document.querySelector('#timeline .entry')?.dataset.id) === id,
      after.lastEventId,
      { timeout: limitMs },
    );
    assert.equal(await page.locator('#timeline .entry').count(), 1000);
    assert.equal(
      Number(await page.getAttribute('#timeline .entry:last-child', 'data-id')),
      after.lastEventId - 999,
    );
    assert.equal(
      await page.textContent('#timeline-note'),
      `showing the last 1,000 of ${after.lastEventId.toLocaleString('en-US')}`,
    );
  });
});

test('a lost connection is shown, and the page recovers when the host is back', async () => {
  const first = await startHost();
  const { context, page, problems } = await openPage(browser, first.url);
  let second;
  try {
    await waitForCondition(page, 'Ready');
    assert.equal((await first.command('jam 0x0004\n')).status, 200);
    await waitForCondition(page, 'Feeder jam');
    // The timeline names the jam now, so that its absence later means something.
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll('#timeline .detail')].some((d) =>
          d.textContent.includes('300802'),
        ),
      undefined,
      { timeout: limitMs },
    );
    const oldInstance = (await first.state()).instance;

    assert.equal(await first.stop(), 0);
    await page.waitForFunction(
      () => document.getElementById('connection').dataset.connection === 'lost',
      undefined,
      { timeout: limitMs },
    );
    assert.match(await page.textContent('#condition-title'), /^host stopped at \d\d:\d\d:\d\d$/);

    second = await startHost({ port: first.port });
    const state = await second.state();
    assert.notEqual(state.instance, oldInstance);
    await waitForCondition(page, 'Ready');
    await page.waitForFunction(
      () => document.getElementById('connection').dataset.connection === 'live',
      undefined,
      { timeout: limitMs },
    );
    // The old host's story is gone: nothing in the timeline names the jam.
    await page.waitForFunction(
      () =>
        ![...document.querySelectorAll('#timeline .detail')].some((d) =>
          d.textContent.includes('300802'),
        ),
      undefined,
      { timeout: limitMs },
    );

    // And the new connection is live.
    assert.equal((await second.command('cover 2\n')).status, 200);
    await waitForCondition(page, 'Cover open');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await first.stop();
    if (second) assert.equal(await second.stop(), 0);
  }
});

test('the page is readable at phone width', async () => {
  await withPage({ viewport: { width: 360, height: 740 } }, async ({ host, page }) => {
    await waitForCondition(page, 'Ready');
    await host.command(
      `jam 0x00DD\nengine-error 0 "${'a-very-long-unbroken-engine-message-'.repeat(8)}"\n`,
    );
    await waitForCondition(page, 'Feeder jam');
    const width = await pageWidth(page);
    assert.ok(width <= 360, `the page is ${width} px wide`);
  });
});

test('without the token the page shows no controls; with it, they work', async () => {
  const token = 'page-test-token-7f3a';
  const tokenFile = scratchFile('token', `${token}\n`);
  await withPage({ host: { args: ['--token-file', tokenFile] } }, async ({ host, page }) => {
    await waitForCondition(page, 'Ready');
    assert.equal((await host.state()).commands, 'token');
    assert.equal(await page.isVisible('#controls'), false);
    assert.equal(
      await page.locator('#controls button:visible, #controls input:visible').count(),
      0,
    );
    assert.equal(await page.isVisible('#token-form'), true);

    await page.fill('#token-input', 'not-the-token');
    await page.click('#token-form button[type="submit"]');
    await waitForText(page, '#token-result', 'The token was not accepted.');
    assert.equal(await page.isVisible('#controls'), false);

    await page.fill('#token-input', token);
    await page.click('#token-form button[type="submit"]');
    await page.locator('#controls').waitFor({ state: 'visible', timeout: limitMs });
    assert.equal(await page.isVisible('#token-panel'), false);
    await page.click('#cover-open');
    await waitForCondition(page, 'Cover open');
    assert.equal((await host.state()).condition, 'cover-open');

    // Entered once: a reload of the same tab checks it again and keeps it.
    await page.reload();
    await waitForCondition(page, 'Cover open');
    await page.locator('#controls').waitFor({ state: 'visible', timeout: limitMs });

    // A saved token that the host does not accept is forgotten: the next
    // reload neither tries it nor shows the controls.
    await page.evaluate(() => sessionStorage.setItem('raxas-token', 'no-longer-the-token'));
    await page.reload();
    await waitForText(page, '#token-result', 'The saved token is no longer accepted; enter it again.');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('raxas-token')), null);
    assert.equal(await page.isVisible('#controls'), false);
    await page.reload();
    await page.locator('#token-form').waitFor({ state: 'visible', timeout: limitMs });
    assert.equal(await page.textContent('#token-result'), '');

    // A page in another browser profile has not been given the token.
    const other = await openPage(browser, host.url);
    try {
      await waitForCondition(other.page, 'Cover open');
      assert.equal(await other.page.isVisible('#controls'), false);
      assert.equal(await other.page.isVisible('#token-form'), true);
      assert.deepEqual(other.problems, []);
    } finally {
      await other.context.close();
    }
  });
});

// A page of another site, in the same browser, tries what a browser lets any
// page do against a host on loopback: a simple cross-origin POST, a POST
// with the commands' content type (which needs a preflight), and a form.
// The attacker's page is made up by the browser itself (a route), so no
// request leaves the machine.
test('a page of another origin cannot send commands', async () => {
  const host = await startHost({ scenario: 'subscribe\n' });
  const context = await browser.newContext();
  try {
    await context.route('http://attacker.localhost/**', (route) =>
      route.fulfill({
        contentType: 'text/html',
        body: '<!doctype html><title>elsewhere</title><p>elsewhere</p>',
      }),
    );
    const page = await context.newPage();
    await page.goto('http://attacker.localhost/');
    const target = new URL('/api/commands', host.url).href;
    const outcomes = await page.evaluate(async (url) => {
      const out = {};
      try {
        const simple = await fetch(url, {
          method: 'POST',
          mode: 'no-cors',
          headers: { 'Content-Type': 'text/plain' },
          body: 'cover 2\n',
        });
        out.simple = `answered (${simple.type})`;
      } catch {
        out.simple = 'failed';
      }
      try {
        await fetch(url, {
          method: 'POST',
          headers: { 'Content-Type': 'text/x-raxas-scenario' },
          body: 'cover 2\n',
        });
        out.preflighted = 'sent';
      } catch {
        out.preflighted = 'blocked';
      }
      return out;
    }, target);
    assert.equal(outcomes.preflighted, 'blocked');

    await page.setContent(
      `<form method="post" enctype="text/plain"><input name="cover 2" value=""></form>`,
    );
    await page.$eval(
      'form',
      (form, url) => {
        form.action = url;
      },
      target,
    );
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url() === target, { timeout: limitMs }),
      page.$eval('form', (form) => form.submit()),
    ]);
    assert.notEqual(answer.status(), 200, `the form's POST was answered ${answer.status()}`);

    const state = await host.state();
    assert.equal(state.condition, 'ready', JSON.stringify(outcomes));
    assert.deepEqual(state.codes, []);
    assert.equal(
      host.lines.some((e) => e.event === 'onErrorLocations' && e.codes?.length > 0),
      false,
    );
  } finally {
    await context.close();
    assert.equal(await host.stop(), 0);
  }
});

test('a page on another port of this machine cannot take the scan pages', async () => {
  const host = await startHost();
  const context = await browser.newContext();
  const servers = [];
  try {
    const settings =
      '<?xml version="1.0" encoding="UTF-8"?>' +
      '<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" ' +
      'xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.63</pwg:Version>' +
      '<pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>' +
      '<pwg:DocumentFormat>image/png</pwg:DocumentFormat></scan:ScanSettings>';
    const created = await fetch(new URL('/eSCL/ScanJobs', host.url), {
      method: 'POST',
      headers: { 'Content-Type': 'text/xml' },
      body: settings,
    });
    assert.equal(created.status, 201);
    const next = new URL(`${new URL(created.headers.get('location')).pathname}/NextDocument`, host.url)
      .href;
    // Another origin of the same machine (same site, another port), served
    // for real from loopback: a page the browser routed would count as
    // public, and the browser itself would keep it off the local network.
    const elsewhere = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!doctype html><title>elsewhere</title>');
    });
    await new Promise((resolve) => elsewhere.listen(0, '127.0.0.1', resolve));
    servers.push(elsewhere);
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${elsewhere.address().port}/`);
    const loaded = await page.evaluate(
      (url) =>
        new Promise((resolve) => {
          const image = new Image();
          image.onload = () => resolve(`loaded ${image.naturalWidth}x${image.naturalHeight}`);
          image.onerror = () => resolve('refused');
          image.src = url;
        }),
      next,
    );
    assert.equal(loaded, 'refused', JSON.stringify(host.lines.filter((e) => e.event === 'scanJob')));
    assert.equal(
      host.lines.some((e) => e.event === 'scanJob' && e.state === 'page'),
      false,
      'the server gave a page to the other origin',
    );
    // The scan client still gets its page.
    const page1 = await fetch(next);
    assert.equal(page1.status, 200);
    assert.equal(page1.headers.get('content-type'), 'image/png');
  } finally {
    for (const server of servers) server.close();
    await context.close();
    assert.equal(await host.stop(), 0);
  }
});
