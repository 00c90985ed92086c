// The admin dashboard in a real browser (headless Chromium) against the built corvane,
// its configuration file on disk and a real game server as the probed backend.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromiumPath, launchBrowser, outputDir } from './support/browser.mjs';
import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { GameServer, endAllClients, login, ping, waitForEnd } from './support/game.mjs';
import { LOOPBACK, freePort, refusingAddress } from './support/net.mjs';
import { eventually } from './support/faults.mjs';
import { WAIT_MS, stopAll } from './support/process.mjs';

const TOKEN = 'e2e-admin-token';
const MARKUP = '<img src=x onerror="window.owned=1">';
const WRONG_TOKEN =
  'That token was not accepted. Check CORVANE_ADMIN_TOKEN in the .env file, then try again.';

describe('admin dashboard', { skip: !chromiumPath && 'no Chromium on PATH', timeout: 120_000 }, () => {
  let dir;
  let configPath;
  let game;
  let corvane;
  let adminBind;
  let playerPort;
  let base;
  let browser;
  const shots = outputDir('dashboard');
  const pageErrors = [];

  const readConfig = () => JSON.parse(readFileSync(configPath, 'utf8'));

  // Corvane on `config`, or on the file as it was saved when there is none: a restart.
  async function serve(token, config) {
    const started = await startCorvane(config, { dir, env: { CORVANE_ADMIN_TOKEN: token } });
    await started.corvane.waitForLog('admin listening', { addr: adminBind });
    return started;
  }

  async function overview() {
    const res = await fetch(base + 'api/overview', { headers: { Authorization: `Bearer ${TOKEN}` } });
    assert.equal(res.status, 200);
    return res.json();
  }

  // A fresh tab; with `signedIn` the token is in its session storage before the page runs.
  async function openPage({ signedIn = true, hash = '', colorScheme = 'light', width = 1280, height = 860 } = {}) {
    const context = await browser.newContext({ colorScheme, viewport: { width, height } });
    await context.addInitScript(() => {
      window.cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.cspViolations.push(`${e.effectiveDirective} ${e.blockedURI}`);
      });
    });
    if (signedIn) {
      await context.addInitScript((token) => {
        if (!sessionStorage.getItem('token')) sessionStorage.setItem('token', token);
      }, TOKEN);
    }
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(base + hash);
    return page;
  }

  const heading = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });
  // Runs `action` and waits for a toast with exactly `text` that was not on screen before.
  async function expectToast(page, text, action) {
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((el) => el.setAttribute('data-seen', '')));
    await action();
    const exactly = new RegExp(`^${escapeRegExp(text)}$`);
    await page.locator('[role=status]:not([data-seen])').filter({ hasText: exactly }).waitFor();
  }
  const serverRow = (page, name) =>
    page.getByRole('row').filter({ has: page.getByRole('rowheader', { name: new RegExp(`^${escapeRegExp(name)} `) }) });
  // Everything the page uses, its favicon included, must pass its Content-Security-Policy.
  async function assertWithinPolicy(page) {
    const violations = await page.evaluate(() => window.cspViolations);
    assert.deepEqual(violations, []);
  }
  const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? '');
  const shot = (page, name, { fullPage = true } = {}) =>
    page.screenshot({ path: path.join(shots, `${name}.png`), animations: 'disabled', fullPage });

  before(async () => {
    game = await GameServer.start({ motd: 'A lobby' });
    dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-dashboard-'));
    configPath = path.join(dir, 'corvane.json');
    // Known before the start: the page's address stays the same across the restart.
    adminBind = `${LOOPBACK}:${await freePort()}`;
    base = `http://${adminBind}/`;
    const config = {
      bind: ANY_PORT,
      admin_bind: adminBind,
      probe_interval_secs: 1,
      servers: [
        // A name rule, so that Corvane waits for each player's name.
        { name: 'lobby', domains: ['play.example.com'], addresses: [game.address], deny: ['Banned_player'] },
        // Nothing listens here: the server shows as Offline with the dial error.
        { name: MARKUP, domains: ['markup.example.com'], addresses: [await refusingAddress()] },
      ],
    };
    ({ corvane, port: playerPort } = await serve(TOKEN, config));
    await corvane.waitForLog('backend up', { server: 'lobby' });
    await corvane.waitForLog('backend down', { server: MARKUP });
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

  test('signs in with the right token only, keeps it across a reload, opens Settings from the fragment', async () => {
    const page = await openPage({ signedIn: false });
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await shot(page, 'sign-in-light');

    await page.getByLabel('Admin token').fill('not the token');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('alert').waitFor();
    assert.equal(await page.getByRole('alert').textContent(), WRONG_TOKEN);
    assert.equal(await focusedId(page), 'token');

    await page.getByLabel('Admin token').fill(TOKEN);
    await page.getByLabel('Admin token').press('Enter');
    await heading(page, 'Servers').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), TOKEN);

    await page.reload();
    await heading(page, 'Servers').waitFor();
    await page.goto(base + '#settings');
    await page.reload();
    await heading(page, 'Settings').waitFor();
    assert.equal(await page.getByRole('link', { name: 'Settings' }).getAttribute('aria-current'), 'page');
    await page.context().close();
  });

  test('shows each server with its health, players and traffic, names as plain text', async () => {
    // One player in the game and one ping for an address no server claims.
    const { joined: player } = await login(playerPort, 'play.example.com', 'Alex');
    await ping(playerPort, 'nowhere.example.com');
    const page = await openPage();
    const lobby = serverRow(page, 'lobby');
    await lobby.getByText('Online', { exact: true }).waitFor();
    const { servers, totals } = await overview();
    assert.equal(totals.active, 1);
    assert.equal(totals.unknown_host, 1);
    const health = servers.find((s) => s.name === 'lobby').health;
    // The page and this check read the health record at different moments, and the
    // backend is probed every second: the player count shown catches up by the next
    // refresh.
    const players = lobby.getByRole('cell').nth(2);
    await eventually(async () => {
      const latest = (await overview()).servers.find((s) => s.name === 'lobby').health;
      return (await players.innerText()) === `${latest.online} of ${latest.max}`;
    }, 'player count of the latest probe on the page', { everyMs: 250 });
    const backend = new RegExp(`^${escapeRegExp(game.address)}\\n\\d+ ms, ${escapeRegExp(health.version)}$`);
    assert.match(await lobby.getByRole('cell').nth(1).innerText(), backend);
    assert.equal(await lobby.getByRole('cell').nth(3).innerText(), '1 now\n1 total');
    const cards = await page.locator('.stat').evaluateAll((els) => els.map((el) => el.innerText.split('\n')));
    assert.deepEqual(cards.slice(0, 4), [
      ['Connected now', String(totals.active)],
      ['Connections since start', String(totals.total)],
      ['Turned away', String(totals.rejected)],
      ['Unknown address', String(totals.unknown_host)],
    ]);
    assert.equal(cards[4][0], 'Running for');
    // Bytes are counted when the relay ends; the timer's refresh brings them in.
    assert.equal(await lobby.getByRole('cell').nth(4).innerText(), 'In 0 B\nOut 0 B');
    // The detail view lists the player connected through Corvane, as text.
    await lobby.getByRole('button', { name: 'lobby', exact: true }).click();
    const connected = page.getByRole('list', { name: 'Players connected through Corvane' }).getByRole('listitem');
    await connected.first().waitFor();
    assert.match(await connected.first().innerText(), /^Alex: under a minute, \d+(\.\d)? (B|KB) in, \d+(\.\d)? (B|KB) out$/);
    await page.keyboard.press('Escape');
    await lobby.waitFor();
    player.end();
    await waitForEnd(player);
    await lobby.getByRole('cell').nth(3).getByText('0 now', { exact: true }).waitFor();
    assert.match(await lobby.getByRole('cell').nth(4).innerText(), /^In [1-9][\d.]* (B|KB)\nOut [1-9][\d.]* (B|KB)$/);

    const markup = serverRow(page, MARKUP);
    await markup.getByText('Offline', { exact: true }).waitFor();
    assert.equal(await markup.getByRole('cell').nth(2).innerText(), 'Not available');
    assert.equal(await page.locator('main img').count(), 0);
    assert.equal(await page.evaluate(() => window.owned), undefined);
    await assertWithinPolicy(page);
    await shot(page, 'servers-light');
    await page.context().close();
  });

  test('adds, edits and deletes a server through the dialogs, saved to the file on disk', async () => {
    const page = await openPage();
    await serverRow(page, 'lobby').waitFor();

    // A refused save keeps the dialog open with the server's message, capitalised.
    const addButton = page.getByRole('main').getByRole('button', { name: 'Add server' });
    await addButton.click();
    let dialog = page.getByRole('dialog', { name: 'Add server' });
    assert.equal(await focusedId(page), await dialog.getByLabel('Name').getAttribute('id'));
    await dialog.getByLabel('Name').fill('lobby');
    await dialog.getByLabel('Addresses players use').fill('other.example.com');
    await dialog.getByLabel('Backend addresses').fill(game.address);
    await dialog.getByRole('button', { name: 'Add server' }).click();
    await dialog.getByRole('alert').waitFor();
    assert.equal(await dialog.getByRole('alert').textContent(),
      'Two servers are named "lobby". Names must be different');

    // The focus stays inside: Shift+Tab from the first field wraps to the last button.
    await dialog.getByLabel('Name').focus();
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Add server');
    await page.keyboard.press('Tab');
    assert.equal(await focusedId(page), await dialog.getByLabel('Name').getAttribute('id'));
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await addButton.evaluate((el) => el === document.activeElement), true);

    // Two domains on one line, an empty limit: saved as two entries and no limit.
    await addButton.click();
    dialog = page.getByRole('dialog', { name: 'Add server' });
    await dialog.getByLabel('Name').fill('  creative ');
    await dialog.getByLabel('Addresses players use').fill('creative.example.com, build.example.com');
    await dialog.getByLabel('Backend addresses').fill(`${game.address}\n`);
    await shot(page, 'server-dialog-light');
    await expectToast(page, 'creative saved.', () => dialog.getByRole('button', { name: 'Add server' }).click());
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(readConfig().servers[2], {
      name: 'creative',
      domains: ['creative.example.com', 'build.example.com'],
      addresses: [game.address],
    });

    const row = serverRow(page, 'creative');
    await row.getByRole('button', { name: 'Edit' }).click();
    dialog = page.getByRole('dialog', { name: 'Edit creative' });
    assert.equal(await dialog.getByLabel('Addresses players use').inputValue(),
      'creative.example.com\nbuild.example.com');
    await dialog.getByLabel('Most players at once').fill('5');
    await dialog.getByLabel('Message when the backend is offline').fill(' Back soon ');
    await dialog.getByLabel(/PROXY protocol/).check();
    await expectToast(page, 'creative saved.', () => dialog.getByRole('button', { name: 'Save server' }).click());
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(readConfig().servers.map((s) => s.name), ['lobby', MARKUP, 'creative']);
    assert.deepEqual(readConfig().servers[2], {
      name: 'creative',
      domains: ['creative.example.com', 'build.example.com'],
      addresses: [game.address],
      send_proxy_protocol: true,
      offline_motd: 'Back soon',
      max_connections: 5,
    });

    // An edit keeps what the dialog does not show: rules saved by other means stay, and
    // the maintenance switch sets its member and the row's badge.
    const withRules = readConfig();
    Object.assign(withRules.servers[2], { deny: ['Griefer'], allow: ['Staff', '192.0.2.0/24'], maintenance_message: 'Soon' });
    const put = await fetch(base + 'api/config', {
      method: 'PUT', headers: { Authorization: `Bearer ${TOKEN}` }, body: JSON.stringify(withRules),
    });
    assert.equal(put.status, 200, await put.text());
    await page.reload();
    await row.getByRole('button', { name: 'Edit' }).click();
    dialog = page.getByRole('dialog', { name: 'Edit creative' });
    await dialog.getByLabel(/Closed for maintenance/).check();
    await dialog.getByLabel('Most players at once').fill('');
    await expectToast(page, 'creative saved.', () => dialog.getByRole('button', { name: 'Save server' }).click());
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(readConfig().servers[2], {
      name: 'creative',
      domains: ['creative.example.com', 'build.example.com'],
      addresses: [game.address],
      send_proxy_protocol: true,
      offline_motd: 'Back soon',
      deny: ['Griefer'],
      allow: ['Staff', '192.0.2.0/24'],
      maintenance: true,
      maintenance_message: 'Soon',
    });
    await row.getByText('Maintenance', { exact: true }).waitFor();
    assert.equal(await serverRow(page, 'lobby').getByText('Maintenance', { exact: true }).count(), 0);

    // Cancelling the confirmation keeps the server; confirming removes it.
    await row.getByRole('button', { name: 'Delete' }).click();
    let confirm = page.getByRole('dialog', { name: 'Delete creative?' });
    await confirm.getByText('Players who use creative.example.com will see the unknown server message. ' +
      'The backend is not touched, and you can add the server again later.', { exact: true }).waitFor();
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'detached' });
    assert.equal(readConfig().servers.length, 3);
    await row.getByRole('button', { name: 'Delete' }).click();
    confirm = page.getByRole('dialog', { name: 'Delete creative?' });
    await expectToast(page, 'creative deleted.', () => confirm.getByRole('button', { name: 'Delete server' }).click());
    await row.waitFor({ state: 'detached' });
    assert.deepEqual(readConfig().servers.map((s) => s.name), ['lobby', MARKUP]);
    await assertWithinPolicy(page);
    await page.context().close();
  });

  test('saves the settings, with the restart notice only when a listen address changed', async () => {
    const page = await openPage({ hash: '#settings' });
    await heading(page, 'Settings').waitFor();
    await shot(page, 'settings-light');

    await page.getByLabel('Most connections per IP address').fill('3');
    await page.getByLabel('Wait for a handshake (seconds)').fill('');
    await expectToast(page, 'Settings saved.', () => page.getByRole('button', { name: 'Save settings' }).click());
    let saved = readConfig();
    assert.equal(saved.max_conns_per_ip, 3);
    // An emptied timeout goes out as 0 and comes back as the default.
    assert.equal(saved.handshake_timeout_secs, 5);
    assert.equal(saved.servers.length, 2);

    const moved = `${LOOPBACK}:1`;
    await page.getByLabel('Admin address').fill(` ${moved} `);
    await expectToast(page, 'Settings saved. Restart Corvane to use the new listen address.',
      () => page.getByRole('button', { name: 'Save settings' }).click());
    assert.equal(readConfig().admin_bind, moved);

    // Back to the address shown when the page was drawn: no restart needed.
    await page.getByLabel('Admin address').fill(adminBind);
    await expectToast(page, 'Settings saved.', () => page.getByRole('button', { name: 'Save settings' }).click());
    saved = readConfig();
    assert.equal(saved.admin_bind, adminBind);
    await page.context().close();
  });

  test('formats byte counts and uptimes at their boundaries', async () => {
    const page = await openPage({ signedIn: false });
    const cases = [
      ['bytes', undefined, '0 B'],
      ['bytes', 1023, '1023 B'],
      ['bytes', 1024, '1.0 KB'],
      ['bytes', 1536, '1.5 KB'],
      ['bytes', 1048576, '1.0 MB'],
      ['bytes', 1024 ** 5, '1024.0 TB'],
      ['uptime', 89, 'Under a minute'],
      ['uptime', 90, '2 min'],
      ['uptime', 5399, '90 min'],
      ['uptime', 5400, '2 h'],
      ['uptime', 129599, '36 h'],
      ['uptime', 129600, '2 d'],
    ];
    const got = await page.evaluate((list) => list.map(([fn, arg]) => window[fn](arg)), cases);
    assert.deepEqual(got, cases.map(([, , want]) => want));
    await page.context().close();
  });

  test('switches the theme and keeps it across a reload', async () => {
    const page = await openPage();
    await serverRow(page, 'lobby').waitFor();
    const theme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    await page.getByRole('button', { name: 'Switch theme' }).click();
    assert.equal(await theme(), 'dark');
    await page.reload();
    await serverRow(page, MARKUP).getByText('Offline', { exact: true }).waitFor();
    assert.equal(await theme(), 'dark');
    await shot(page, 'servers-dark');
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Save settings' }).waitFor();
    await shot(page, 'settings-dark');
    await page.getByRole('button', { name: 'Switch theme' }).click();
    assert.equal(await theme(), 'light');
    await page.context().close();
  });

  test('draws only the refresh started last', async () => {
    const page = await openPage();
    await serverRow(page, 'lobby').waitFor();
    // The next overview reply is held back until Settings, chosen after it, is drawn.
    let hold;
    const heldBack = new Promise((resolve) => {
      hold = resolve;
    });
    await page.route('**/api/overview', (route) => hold(route), { times: 1 });
    await page.getByRole('link', { name: 'Servers' }).click();
    const held = await heldBack;
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Save settings' }).waitFor();
    const finished = page.waitForEvent('requestfinished', (req) => req.url().endsWith('/api/overview'));
    await held.continue();
    await finished;
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve)));
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Settings');
    assert.equal(await page.getByRole('main').getByRole('button', { name: 'Add server' }).count(), 0);
    await page.context().close();
  });

  test('opens and closes the drawer on a narrow screen', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await openPage({ colorScheme, width: 390, height: 844 });
      await serverRow(page, 'lobby').waitFor();
      const menu = page.getByRole('button', { name: 'Open menu' });
      const expanded = () => menu.getAttribute('aria-expanded');
      const focusInSidebar = () =>
        page.evaluate(() => document.getElementById('sidebar').contains(document.activeElement));
      const menuFocused = () => menu.evaluate((el) => el === document.activeElement);
      await shot(page, `narrow-${colorScheme}`);

      await menu.click();
      assert.equal(await expanded(), 'true');
      assert.equal(await focusInSidebar(), true);
      await shot(page, `narrow-drawer-${colorScheme}`, { fullPage: false });
      await page.keyboard.press('Escape');
      assert.equal(await expanded(), 'false');
      assert.equal(await menuFocused(), true);

      await menu.click();
      await page.mouse.click(370, 400);
      assert.equal(await expanded(), 'false');
      await menu.click();
      await page.getByRole('button', { name: 'Close menu' }).click();
      assert.equal(await expanded(), 'false');
      assert.equal(await menuFocused(), true);

      await menu.click();
      await page.getByRole('link', { name: 'Settings' }).click();
      assert.equal(await expanded(), 'false');
      await heading(page, 'Settings').waitFor();
      assert.equal(new URL(page.url()).hash, '#settings');
      await shot(page, `narrow-settings-${colorScheme}`);
      await page.context().close();
    }
  });

  // Last: it restarts corvane with another token.
  test('returns to the sign-in view without a message once the token is refused', async () => {
    // From Settings, which the timer never refreshes, so that no request meets the restart.
    const page = await openPage({ hash: '#settings' });
    await heading(page, 'Settings').waitFor();
    await corvane.stop();
    ({ corvane } = await serve('another-token'));
    await page.getByRole('link', { name: 'Servers' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    assert.equal(await page.getByRole('alert').isVisible(), false);
    assert.equal(await page.locator('.toast').count(), 0);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), null);
    await page.context().close();
  });
});

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
