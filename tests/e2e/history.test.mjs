// The traffic history and the unknown addresses of a running corvane, through the admin
// API, with a real game server as the backend and real players.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { eventually } from './support/faults.mjs';
import { GameServer, endAllClients, login, ping } from './support/game.mjs';
import { httpRequest as request } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const TOKEN = 'e2e history token';
const AUTH = { authorization: `Bearer ${TOKEN}` };
// Samples come every 10 seconds: wait for a few.
const SAMPLE_WAIT_MS = 45_000;

describe('history API', { timeout: 120_000 }, () => {
  let dir;
  let game;
  let adminPort;
  let playerPort;

  async function get(urlPath) {
    const res = await request(adminPort, 'GET', urlPath, { headers: AUTH });
    assert.equal(res.status, 200, `${urlPath}: ${res.body}`);
    assert.equal(res.headers['content-type'], 'application/json');
    return JSON.parse(res.body);
  }

  before(async () => {
    game = await GameServer.start({
      motd: '§aHistory §lLobby',
      beforePing: (response) => ({
        ...response,
        players: { ...response.players, sample: [{ name: 'Steve', id: '00000000-0000-0000-0000-000000000001' },
          { name: '§calex_2', id: '00000000-0000-0000-0000-000000000002' }] },
      }),
    });
    const config = {
      bind: ANY_PORT,
      admin_bind: ANY_PORT,
      probe_interval_secs: 1,
      servers: [{ name: 'lobby', domains: ['lobby.example'], addresses: [game.address] }],
    };
    const { corvane, ...started } = await startCorvane(config, { env: { CORVANE_ADMIN_TOKEN: TOKEN } });
    ({ dir, port: playerPort, adminPort } = started);
    await corvane.waitForLog('admin listening', { addr: config.admin_bind });
  });

  after(async () => {
    endAllClients();
    await stopAll();
    game?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('needs the token and answers HEAD without a body', async () => {
    for (const urlPath of ['/api/history', '/api/unknown-hosts']) {
      assert.equal((await request(adminPort, 'GET', urlPath)).status, 401);
      const head = await request(adminPort, 'HEAD', urlPath, { headers: AUTH });
      assert.equal(head.status, 200);
      assert.equal(head.body, '');
    }
  });

  test('charts the bytes of a relay that is still open, and the backend status as plain text', async () => {
    const { joined } = await login(playerPort, 'lobby.example', 'historian');
    assert.ok(joined);
    const lobby = await eventually(async () => {
      const doc = await get('/api/history?server=lobby');
      const server = doc.servers[0];
      return server?.hour.some((s) => s.bytes_out > 0 && s.active === 1 && s.up) && server.status && server;
    }, 'a sample with the open relay\'s bytes', { timeoutMs: SAMPLE_WAIT_MS, everyMs: 500 });

    // The relay is still open: the described counters have not taken its bytes yet.
    const overview = await get('/api/overview');
    assert.equal(overview.servers[0].stats.bytes_out, 0);
    assert.equal(overview.servers[0].stats.active, 1);

    assert.deepEqual(lobby.status, { version: '1.21.1', motd: 'History Lobby', sample: ['Steve', 'alex_2'] });
    const keys = ['t', 'active', 'connections', 'bytes_in', 'bytes_out', 'online', 'latency_ms', 'up'];
    for (const s of lobby.hour) assert.deepEqual(Object.keys(s), keys);
    const ts = lobby.hour.map((s) => s.t);
    assert.deepEqual(ts, [...ts].sort((a, b) => a - b));
    assert.ok(ts.every((t) => t % 10 === 0));
    assert.equal(lobby.hour.reduce((sum, s) => sum + s.connections, 0), 1);

    const all = await get('/api/history');
    assert.equal(all.interval_secs, 10);
    assert.deepEqual(all.servers.map((s) => s.name), ['lobby']);
    assert.ok(all.totals.hour.some((s) => s.bytes_out > 0 && s.active === 1));
    assert.deepEqual((await get('/api/history?server=nothing')).servers, []);
  });

  test('lists the addresses that matched no server, normalised, most recent first', async () => {
    const before = Date.now() - 1000;
    for (const typed of ['Nowhere.Example.COM.', 'nowhere.example.com', '<b>x</b>.example']) {
      await ping(playerPort, typed).catch(() => {});
    }
    const { hosts } = await eventually(async () => {
      const doc = await get('/api/unknown-hosts');
      return doc.hosts.length === 2 && doc;
    }, 'two unknown addresses');
    assert.deepEqual(hosts.map(({ host, count }) => ({ host, count })),
      [{ host: '<b>x</b>.example', count: 1 }, { host: 'nowhere.example.com', count: 2 }]);
    for (const { last_seen: seen } of hosts) {
      assert.match(seen, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
      assert.ok(Date.parse(seen) >= before && Date.parse(seen) <= Date.now() + 1000);
    }
  });
});
