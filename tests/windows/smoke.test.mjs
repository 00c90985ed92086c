// The Windows build, run under wine: -version, the starter configuration on first start,
// a real player relayed to a real backend, the admin API with a token from the env file,
// an atomic configuration save over the existing file, and shutdown on Ctrl+C.
//
// Run by `make test-windows` (node --test tests/windows). Wine turns a SIGINT sent to the
// program's process into the console's Ctrl+C; SIGTERM would end the process at once,
// without the program seeing it, so it is not the termination request used here.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const exe = process.env.CORVANE_WINDOWS_BINARY || path.join(root, 'build-windows/corvane.exe');
const wineRun = path.join(root, 'scripts/wine-run');
const prefix = process.env.CORVANE_WINEPREFIX || path.join(path.dirname(exe), 'wineprefix');

// The shared helpers look for a binary when they load; this suite's is the .exe.
process.env.CORVANE_BINARY = exe;
const { corvaneEnv, parseRecord } = await import('../e2e/support/corvane.mjs');
const { Child, stopAll } = await import('../e2e/support/process.mjs');
const { GameServer, endAllClients, login, waitForEnd } = await import('../e2e/support/game.mjs');
const { LOOPBACK, freePort, httpRequest: request } = await import('../e2e/support/net.mjs');

// Exactly what the program writes on first start.
const STARTER = '{\n  "bind": ":25565",\n  "admin_bind": ":8080",\n  "servers": []\n}\n';
const TOKEN = 'windows smoke token';

// corvane.exe under wine. The C runtime writes text mode: lines end in CR LF.
class WineCorvane extends Child {
  constructor(args, { cwd, env = corvaneEnv() }) {
    super('corvane.exe', wineRun, [prefix, exe, ...args], { cwd, env });
  }

  records() {
    return this.lines.stderr.map((line) => parseRecord(line.replace(/\r$/, ''))).filter(Boolean);
  }

  async waitForLog(msg, attrs = {}, options = {}) {
    const accepts = (line) => {
      const record = parseRecord(line.replace(/\r$/, ''));
      return record?.msg === msg && Object.entries(attrs).every(([k, v]) => record.attrs[k] === String(v));
    };
    const what = `a log record msg=${JSON.stringify(msg)} ${JSON.stringify(attrs)}`;
    return parseRecord((await this.waitForLine(accepts, { what, ...options })).replace(/\r$/, ''));
  }

  // Ctrl+C, then the exit.
  async interrupt() {
    this.signalIfRunning('SIGINT');
    return this.waitForExit();
  }
}

const dirs = [];
function freshDir() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-windows-'));
  dirs.push(dir);
  return dir;
}

describe('corvane.exe under wine', { timeout: 240_000 }, () => {
  before(async () => {
    // The first run of a fresh prefix sets it up, which takes far longer than a start.
    const version = await new Promise((resolve, reject) => {
      execFile(wineRun, [prefix, exe, '-version'], { timeout: 180_000, env: corvaneEnv() }, (err, stdout) =>
        err ? reject(err) : resolve(stdout));
    });
    assert.equal(version.replace(/\r\n$/, '\n'), 'corvane v0.1.0\n');
  });

  after(async () => {
    endAllClients();
    await stopAll();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  test('writes the starter configuration on first start and stops on Ctrl+C', async (t) => {
    const dir = freshDir();
    const corvane = new WineCorvane([], { cwd: dir });
    await corvane.waitForLog('wrote a starter config', { path: 'corvane.json' });
    assert.equal(readFileSync(path.join(dir, 'corvane.json'), 'utf8'), STARTER);
    // The starter binds the game's port on every interface, which something else on this
    // machine may hold; either outcome shows the configuration was taken.
    const outcome = await Promise.race([
      corvane.waitForLog('corvane listening', { addr: ':25565', servers: 0 }).then(() => 'listening'),
      corvane.waitForLog('listen', { addr: ':25565' }).then(() => 'port taken'),
    ]);
    if (outcome === 'port taken') {
      t.diagnostic('port 25565 is in use here: the starter configuration could not listen');
      assert.equal((await corvane.waitForExit()).code, 1);
      return;
    }
    const { code } = await corvane.interrupt();
    assert.equal(code, 0, corvane.describe());
    assert.ok(corvane.records().some((r) => r.msg === 'shutting down'), corvane.describe());
  });

  test('relays a player, serves the admin API, saves over the file and stops on Ctrl+C', async () => {
    const backend = await GameServer.start({ motd: 'Lobby behind corvane.exe' });
    try {
      const dir = freshDir();
      const port = await freePort();
      const adminPort = await freePort();
      const config = {
        bind: `${LOOPBACK}:${port}`,
        admin_bind: `${LOOPBACK}:${adminPort}`,
        probe_interval_secs: 1,
        servers: [{ name: 'lobby', domains: ['lobby.example.com'], addresses: [backend.address] }],
      };
      const configPath = path.join(dir, 'corvane.json');
      writeFileSync(configPath, JSON.stringify(config, null, 2));
      // Names are matched without regard to case on Windows, as the system does.
      writeFileSync(path.join(dir, '.env'), `corvane_admin_token="${TOKEN}"\r\n`);

      const corvane = new WineCorvane(['-config', 'corvane.json'], { cwd: dir });
      await corvane.waitForLog('admin listening', { addr: config.admin_bind });
      await corvane.waitForLog('corvane listening', { addr: config.bind, servers: 1 });

      const outcome = await login(port, 'lobby.example.com', 'WinPlayer');
      assert.ok(outcome.joined, JSON.stringify(outcome));
      await backend.waitForLogin('WinPlayer');
      await corvane.waitForLog('connected', { server: 'lobby' });

      const auth = { authorization: `Bearer ${TOKEN}` };
      assert.equal((await request(adminPort, 'GET', '/api/overview')).status, 401);
      const overview = await request(adminPort, 'GET', '/api/overview', { headers: auth });
      assert.equal(overview.status, 200, overview.body);
      const body = JSON.parse(overview.body);
      assert.deepEqual(body.servers.map((s) => s.name), ['lobby']);
      assert.equal(body.totals.active, 1, overview.body);

      // The save replaces the existing file in one rename.
      const next = { ...config, servers: [{ ...config.servers[0], name: 'hub' }] };
      const put = await request(adminPort, 'PUT', '/api/config', { headers: auth, body: JSON.stringify(next) });
      assert.equal(put.status, 200, put.body);
      assert.equal(JSON.parse(readFileSync(configPath, 'utf8')).servers[0].name, 'hub');

      outcome.joined.end('done');
      await waitForEnd(outcome.joined);
      const { code } = await corvane.interrupt();
      assert.equal(code, 0, corvane.describe());
      assert.ok(corvane.records().some((r) => r.msg === 'shutting down'), corvane.describe());
    } finally {
      backend.close();
    }
  });
});
