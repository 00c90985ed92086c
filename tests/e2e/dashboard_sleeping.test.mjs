// The admin dashboard (headless Chromium) with servers that sleep: the badges of a server
// asleep and starting, and the Edit dialog keeping the sleep members it does not show.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromiumPath, launchBrowser, outputDir } from './support/browser.mjs';
import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { eventually } from './support/faults.mjs';
import { GameServer } from './support/game.mjs';
import { frame, handshake, mcString, varInt } from './support/handshake.mjs';
import { RawClient, httpRequest, refusingAddress } from './support/net.mjs';
import { WAIT_MS, stopAll } from './support/process.mjs';

const TOKEN = 'dashboard sleeping token';
const SLEEP_MEMBERS = { sleep_after_secs: 600, start_timeout_secs: 600, starting_motd: 'Warming up' };

// The wake program: a start never finishes (it waits until the test ends it), so that
// the server stays starting for as long as the test looks.
function writeWakeProgram(dir) {
  const program = path.join(dir, 'wake');
  writeFileSync(program, `#!/bin/sh
echo $$ > "${dir}/pid-$2"
exec sleep 1000
`);
  chmodSync(program, 0o755);
  return program;
}

describe('dashboard with servers that sleep', { skip: !chromiumPath && 'no Chromium on PATH', timeout: 120_000 }, () => {
  let dir;
  let game;
  let corvane;
  let port;
  let adminPort;
  let browser;
  let player;
  const shots = outputDir('dashboard_sleeping');
  const pageErrors = [];

  const admin = async (urlPath) => {
    const reply = await httpRequest(adminPort, 'GET', urlPath, { headers: { authorization: `Bearer ${TOKEN}` } });
    assert.equal(reply.status, 200, reply.body);
    return JSON.parse(reply.body);
  };
  const stateOf = async (name) => (await admin('/api/overview')).servers.find((s) => s.name === name).state;

  async function openPage() {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    await context.addInitScript((token) => sessionStorage.setItem('token', token), TOKEN);
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(`http://127.0.0.1:${adminPort}/`);
    return page;
  }
  const serverRow = (page, name) =>
    page.getByRole('row').filter({ has: page.getByRole('rowheader', { name: new RegExp(`^${name} `) }) });
  const badgeTexts = ['Online', 'Offline', 'Checking', 'Starting', 'Asleep'];
  // The health and sleep badges that `scope` shows, in the order of badgeTexts.
  async function badges(scope) {
    const shown = [];
    for (const text of badgeTexts) if (await scope.getByText(text, { exact: true }).count()) shown.push(text);
    return shown;
  }

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-'));
    game = await GameServer.start({ motd: 'Awake' });
    const servers = [
      // One that never sleeps and one that sleeps but is up: neither has a sleep badge.
      { name: 'lobby', domains: ['lobby.example'], addresses: [game.address] },
      { name: 'awake', domains: ['awake.example'], addresses: [game.address], sleep_after_secs: 600 },
      // Nothing listens at its address: asleep from the start.
      { name: 'island', domains: ['island.example'], addresses: [await refusingAddress()], ...SLEEP_MEMBERS },
    ];
    ({ corvane, port, adminPort } = await startCorvane({ bind: ANY_PORT, admin_bind: ANY_PORT, probe_interval_secs: 1, servers },
      { dir, args: ['-wake-command', writeWakeProgram(dir)], env: { CORVANE_ADMIN_TOKEN: TOKEN } }));
    await corvane.waitForLog('backend down', { server: 'island' });
    browser = await launchBrowser();
  });

  after(async () => {
    player?.destroy();
    await browser?.close();
    // The start in progress ends first, so that corvane's stop does not wait for it.
    try { process.kill(Number(readFileSync(path.join(dir, 'pid-island'), 'utf8'))); } catch { /* never started */ }
    await stopAll();
    game?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], 'script errors in the page');
  });

  test('a server asleep, then starting, says so in the list and in its detail view, and never "Offline"', async () => {
    await eventually(async () => (await stateOf('island')) === 'asleep', 'island asleep');
    const page = await openPage();
    const island = serverRow(page, 'island');
    await island.getByText('Asleep', { exact: true }).waitFor();
    await serverRow(page, 'awake').getByText('Online', { exact: true }).waitFor();
    await serverRow(page, 'lobby').getByText('Online', { exact: true }).waitFor();
    assert.deepEqual(await badges(island), ['Asleep']);
    assert.deepEqual(await badges(serverRow(page, 'awake')), ['Online']);
    assert.deepEqual(await badges(serverRow(page, 'lobby')), ['Online']);
    // In place of the refused dial's error.
    assert.equal(await island.getByRole('cell').nth(1).innerText(), '127.0.0.1:1\nStarts when a player joins');
    await shot(page, 'servers-asleep');

    await island.getByRole('button', { name: 'island', exact: true }).click();
    const detail = page.locator('[data-detail]').locator('.detail-head');
    await detail.getByText('Asleep', { exact: true }).waitFor();
    assert.deepEqual(await badges(detail), ['Asleep']);

    // A player's login starts it; the wake program never returns, so it stays starting.
    player = await RawClient.connect(port);
    player.write(Buffer.concat([
      handshake({ host: 'island.example', nextState: 2 }),
      frame(Buffer.concat([varInt(0), mcString('Ann'), Buffer.alloc(16, 1)])),
    ]));
    await corvane.waitForLog('starting server', { server: 'island' });
    await eventually(() => existsSync(path.join(dir, 'pid-island')), 'the wake program running');
    assert.equal(await stateOf('island'), 'starting');
    await detail.getByText('Starting', { exact: true }).waitFor();
    assert.deepEqual(await badges(detail), ['Starting']);
    await page.keyboard.press('Escape');
    await island.getByText('Starting', { exact: true }).waitFor();
    assert.deepEqual(await badges(island), ['Starting']);
    assert.equal(await island.getByRole('cell').nth(1).innerText(), '127.0.0.1:1');
    await shot(page, 'servers-starting');
    await page.context().close();
  });

  test('an edit saved through the dialog keeps the sleep members it does not show', async () => {
    const page = await openPage();
    await serverRow(page, 'island').getByRole('button', { name: 'Edit' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit island' });
    await dialog.getByLabel('Most players at once').fill('7');
    await dialog.getByRole('button', { name: 'Save server' }).click();
    await dialog.waitFor({ state: 'detached' });
    const saved = (await admin('/api/config')).servers.find((s) => s.name === 'island');
    assert.deepEqual(
      { max_connections: saved.max_connections, sleep_after_secs: saved.sleep_after_secs,
        start_timeout_secs: saved.start_timeout_secs, starting_motd: saved.starting_motd },
      { max_connections: 7, ...SLEEP_MEMBERS });
    await page.context().close();
  });

  const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`), animations: 'disabled', fullPage: true });
});
