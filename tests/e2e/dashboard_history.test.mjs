// The dashboard's history views in a real browser (headless Chromium) against the built
// corvane, with a real game server as the backend and real players: the sparklines,
// the totals' charts, the server detail view and its fragment, and the addresses that
// matched no server.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromiumPath, launchBrowser, outputDir } from './support/browser.mjs';
import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { eventually } from './support/faults.mjs';
import { GameServer, endAllClients, login, ping } from './support/game.mjs';
import { LOOPBACK, httpRequest, refusingAddress } from './support/net.mjs';
import { WAIT_MS, stopAll } from './support/process.mjs';

const TOKEN = 'e2e-history-token';
const MARKUP = '<img src=x onerror="window.owned=1">';
const UNKNOWN_MARKUP = '<b onmouseover="window.owned=1">typed</b>.example';
const SAMPLE = ['Steve', '<i>mod</i>'];
// Samples come every 10 seconds: the first two take up to 20.
const SAMPLE_WAIT_MS = 45_000;
const CHARTS = ['Players online', 'Active connections', 'Traffic', 'Latency'];

describe('dashboard history', { skip: !chromiumPath && 'no Chromium on PATH', timeout: 180_000 }, () => {
  let dir;
  let game;
  let adminPort;
  let base;
  let browser;
  // Beside the other dashboard screenshots.
  const shots = path.join(path.dirname(outputDir('dashboard_history')), 'dashboard');
  mkdirSync(shots, { recursive: true });
  const pageErrors = [];

  async function openPage({ hash = '', colorScheme = 'light', width = 1280, height = 900 } = {}) {
    const context = await browser.newContext({ colorScheme, viewport: { width, height } });
    await context.addInitScript((token) => {
      window.cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.cspViolations.push(`${e.effectiveDirective} ${e.blockedURI}`);
      });
      if (!sessionStorage.getItem('token')) sessionStorage.setItem('token', token);
    }, TOKEN);
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(base + hash);
    return page;
  }
  async function assertClean(page) {
    assert.deepEqual(await page.evaluate(() => window.cspViolations), []);
    assert.equal(await page.evaluate(() => window.owned), undefined);
  }
  const shot = (page, name) =>
    page.screenshot({ path: path.join(shots, `${name}.png`), animations: 'disabled', fullPage: true });
  const chartTexts = (page) => page.locator('[data-chart-text]').allTextContents();
  const detail = (page) => page.locator('[data-detail]');

  before(async () => {
    game = await GameServer.start({
      motd: '§aHistory §lLobby',
      beforePing: (response) => ({
        ...response,
        players: { ...response.players, sample: SAMPLE.map((name, i) => ({ name, id: `00000000-0000-0000-0000-00000000000${i}` })) },
      }),
    });
    const config = {
      bind: ANY_PORT,
      admin_bind: ANY_PORT,
      probe_interval_secs: 1,
      servers: [
        { name: 'lobby', domains: ['play.example.com'], addresses: [game.address] },
        { name: MARKUP, domains: ['markup.example.com'], addresses: [await refusingAddress()] },
      ],
    };
    const { corvane, port: playerPort, ...started } = await startCorvane(config, { env: { CORVANE_ADMIN_TOKEN: TOKEN } });
    ({ dir, adminPort } = started);
    base = `http://${LOOPBACK}:${adminPort}/`;
    await corvane.waitForLog('admin listening');
    await corvane.waitForLog('backend up', { server: 'lobby' });
    // A player who stays, and addresses that match nothing, one of them markup.
    await login(playerPort, 'play.example.com', 'charted');
    for (const typed of ['nowhere.example.com', UNKNOWN_MARKUP]) await ping(playerPort, typed).catch(() => {});
    // Two samples of lobby that saw the player.
    await eventually(async () => {
      const res = await httpRequest(adminPort, 'GET', '/api/history?server=lobby', { headers: { authorization: `Bearer ${TOKEN}` } });
      const hour = JSON.parse(res.body).servers[0]?.hour ?? [];
      return hour.length >= 2 && hour.some((s) => s.connections > 0) && hour.at(-1).up;
    }, 'two samples of lobby', { timeoutMs: SAMPLE_WAIT_MS, everyMs: 500 });
    browser = await launchBrowser();
  });

  after(async () => {
    endAllClients();
    await browser?.close();
    await stopAll();
    game?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], 'script errors in the page');
  });

  test('the Servers page shows a sparkline per row, the totals charts and the unknown addresses', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await openPage({ colorScheme });
      const lobbyRow = page.getByRole('row').filter({ has: page.getByRole('button', { name: 'lobby', exact: true }) });
      await lobbyRow.waitFor();
      // The sparkline: a drawing hidden from screen readers, with its total in words.
      const spark = lobbyRow.locator('svg[data-spark]');
      assert.equal(await spark.getAttribute('aria-hidden'), 'true');
      assert.ok(await spark.locator('path.line').count() === 1);
      assert.match(await lobbyRow.getByRole('cell').nth(5).textContent(), /^[1-9]\d* connections in the last hour$/);
      assert.equal(await page.getByRole('columnheader', { name: 'Last hour' }).count(), 1);

      const texts = await chartTexts(page);
      assert.equal(texts.length, 4);
      CHARTS.forEach((title, i) => assert.ok(texts[i].startsWith(`${title}, the last hour: `), texts[i]));
      assert.match(texts[0], /latest \d+ players, lowest \d+ players, highest \d+ players\.$/);
      assert.match(texts[2], /^Traffic, the last hour: In latest .* B\/s, .*; Out latest /);
      for (const title of CHARTS) {
        const img = page.getByRole('img', { name: title, exact: true });
        assert.equal(await img.count(), 1);
        assert.ok(await img.locator('text.axis').count() >= 5, 'axis labels');
      }
      assert.match((await page.locator('svg text.axis').allTextContents()).join(' '), /players.*\d\d:\d\d/);

      const panel = page.getByRole('region', { name: 'Addresses players typed that match no server' });
      const items = await panel.getByRole('listitem').allInnerTexts();
      assert.equal(items.length, 2);
      assert.match(items[0], new RegExp(`^${escapeRegExp(UNKNOWN_MARKUP)}\\n1 attempt, last `));
      assert.match(items[1], /^nowhere\.example\.com\n1 attempt, last /);
      assert.equal(await panel.locator('b').count(), 0);
      await panel.getByText(UNKNOWN_MARKUP, { exact: true }).hover();
      await shot(page, `history-servers-${colorScheme}`);
      await assertClean(page);
      await page.context().close();
    }
  });

  test('the detail view opens from the name, keeps its fragment, switches ranges and closes with Escape', async () => {
    const page = await openPage();
    const name = page.getByRole('button', { name: 'lobby', exact: true });
    await name.click();
    await detail(page).waitFor();
    assert.equal(new URL(page.url()).hash, '#server/lobby');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'lobby');
    assert.equal(await page.getByRole('table').count(), 0);  // a view of the page in place of the list

    const facts = await detail(page).locator('dd').allInnerTexts();
    assert.deepEqual(facts.slice(0, 2), ['1.21.1', 'History Lobby']);
    assert.deepEqual(await detail(page).getByRole('list', { name: 'Players online now' }).getByRole('listitem').allTextContents(), SAMPLE);
    assert.equal(await detail(page).locator('i').count(), 0);

    const hourTexts = await chartTexts(page);
    CHARTS.forEach((title, i) => assert.ok(hourTexts[i].startsWith(`${title}, the last hour: `), hourTexts[i]));
    assert.match(hourTexts[1], /^Active connections, the last hour: latest 1 connections/);
    assert.match(hourTexts[3], /^Latency, the last hour: latest \d+ ms/);

    // Hover and keyboard read-outs of one sample.
    const online = page.getByRole('img', { name: 'Players online', exact: true });
    const readout = detail(page).locator('figure').first().locator('.readout');
    const box = await online.boundingBox();
    await page.mouse.move(box.x + box.width - 12, box.y + box.height / 2);
    assert.match(await readout.textContent(), /^\d\d:\d\d:\d\d · \d+ players$/);
    await online.focus();
    await page.keyboard.press('Home');
    const first = await readout.textContent();
    await page.keyboard.press('End');
    assert.match(first, /^\d\d:\d\d:\d\d · \d+ players$/);
    assert.notEqual(await readout.textContent(), first);
    await shot(page, 'history-detail-light');

    // The 4-second refresh keeps the view and its data current.
    await page.waitForRequest((req) => req.url().endsWith('/api/history?server=lobby'));
    await page.waitForResponse((res) => res.url().endsWith('/api/history?server=lobby'));
    await detail(page).waitFor();

    await page.getByRole('button', { name: 'Last 24 hours' }).click();
    await page.locator('[data-chart-text]').first().filter({ hasText: /the last 24 hours/ }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Last 24 hours' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.getByRole('button', { name: 'Last hour' }).getAttribute('aria-pressed'), 'false');
    const dayTexts = await chartTexts(page);
    CHARTS.forEach((title, i) => assert.ok(dayTexts[i].startsWith(`${title}, the last 24 hours: `), dayTexts[i]));
    await page.getByRole('button', { name: 'Last hour' }).click();
    await page.locator('[data-chart-text]').first().filter({ hasText: /the last hour/ }).waitFor();

    await page.keyboard.press('Escape');
    await page.getByRole('table').waitFor();
    assert.equal(new URL(page.url()).hash, '#servers');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'lobby');

    // The close button does the same.
    await name.click();
    await detail(page).getByRole('button', { name: 'Close' }).click();
    await page.getByRole('table').waitFor();
    await assertClean(page);
    await page.context().close();
  });

  test('a fragment opens the detail view at start, with names shown literally, in both themes and at 390 px', async () => {
    for (const colorScheme of ['light', 'dark']) {
      for (const width of [1280, 390]) {
        const page = await openPage({ colorScheme, width, height: 844, hash: '#server/lobby' });
        await detail(page).waitFor();
        assert.equal(await detail(page).getByRole('heading', { level: 2 }).first().textContent(), 'lobby');
        await page.locator('[data-chart-text]').first().waitFor({ state: 'attached' });
        if (width === 390) {
          assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'no sideways scrolling');
        }
        await shot(page, `history-detail-${colorScheme}${width === 390 ? '-390' : ''}`);
        await assertClean(page);
        await page.context().close();
      }
      const narrow = await openPage({ colorScheme, width: 390, height: 844 });
      await narrow.getByRole('region', { name: 'Addresses players typed that match no server' }).waitFor();
      await shot(narrow, `history-servers-${colorScheme}-390`);
      await narrow.context().close();
    }

    const page = await openPage({ hash: '#server/' + encodeURIComponent(MARKUP) });
    await detail(page).waitFor();
    assert.equal(await detail(page).getByRole('heading', { level: 2 }).first().textContent(), MARKUP);
    assert.match((await chartTexts(page))[0], /^Players online, the last hour: latest 0 players/);
    await detail(page).getByRole('button', { name: 'Close' }).click();
    await page.getByRole('table').waitFor();
    await assertClean(page);
    await page.context().close();
  });
});

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
