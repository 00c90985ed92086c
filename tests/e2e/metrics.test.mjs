// The metrics page of a running corvane with a probed game server and real traffic,
// checked by Prometheus's own parser (promtool).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { GameServer, endAllClients, login, ping, waitForEnd } from './support/game.mjs';
import { LOOPBACK } from './support/net.mjs';
import { WAIT_MS, stopAll } from './support/process.mjs';

const TOKEN = 'metrics-token';
const PROMTOOL = '/usr/bin/promtool';

// The value of the sample written exactly as `series`, or undefined.
function sample(text, series) {
  const line = text.split('\n').find((l) => l.startsWith(`${series} `));
  return line === undefined ? undefined : Number(line.slice(series.length + 1));
}

describe('metrics page', { timeout: 60_000 }, () => {
  let dir;
  let lobby;
  let corvane;
  let adminUrl;

  async function scrape(headers = { authorization: `Bearer ${TOKEN}` }) {
    return fetch(`${adminUrl}/metrics`, { headers });
  }

  // Scrapes again until accepts(text) holds.
  async function waitForScrape(accepts, what) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const text = await (await scrape()).text();
      if (accepts(text)) return text;
      if (Date.now() > deadline) throw new Error(`no ${what} within ${WAIT_MS} ms\n${text}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  before(async () => {
    lobby = await GameServer.start({ motd: 'Lobby of the metrics suite' });
    let port;
    let adminPort;
    ({ corvane, dir, port, adminPort } = await startCorvane({
      bind: ANY_PORT,
      admin_bind: ANY_PORT,
      probe_interval_secs: 3600,
      servers: [{ name: 'lobby', domains: ['lobby.example'], addresses: [lobby.address] }],
    }, { env: { CORVANE_ADMIN_TOKEN: TOKEN } }));
    adminUrl = `http://${LOOPBACK}:${adminPort}`;
    await corvane.waitForLog('backend up', { server: 'lobby' });

    // Traffic: a player who joins and leaves, a server-list ping, and an unknown address.
    const { joined } = await login(port, 'lobby.example', 'Metrics');
    assert.ok(joined);
    joined.end();
    await waitForEnd(joined);
    await ping(port, 'lobby.example');
    await ping(port, 'nobody.example');
    // The relay's counts land once both of its directions have ended.
    await waitForScrape((text) => sample(text, 'corvane_connections_active') === 0 &&
      sample(text, 'corvane_server_bytes_out_total{server="lobby"}') > 0, 'the relay counted as ended');
  });

  after(async () => {
    endAllClients();
    await stopAll();
    lobby?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('needs the token', async () => {
    const res = await scrape({});
    assert.equal(res.status, 401);
    assert.equal(await res.text(), 'unauthorized\n');
  });

  test('counts the traffic and the health of the probed server', async () => {
    const res = await scrape();
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/plain; version=0.0.4');
    const text = await res.text();
    assert.ok(text.endsWith('\n'));
    assert.equal(sample(text, 'corvane_unknown_host_total'), 1);
    assert.equal(sample(text, 'corvane_connections_total'), 3);
    assert.equal(sample(text, 'corvane_server_connections_total{server="lobby"}'), 2);
    assert.equal(sample(text, 'corvane_server_up{server="lobby"}'), 1);
    assert.equal(sample(text, 'corvane_server_players_online{server="lobby"}'), 0);
    assert.ok(sample(text, 'corvane_server_latency_ms{server="lobby"}') >= 0);
    const bytesIn = 'corvane_server_bytes_in_total{server="lobby"}';
    assert.ok(sample(text, bytesIn) > 0, `${bytesIn} in\n${text}`);
  });

  test('is accepted by promtool', { skip: !existsSync(PROMTOOL) && 'promtool is not installed' }, async () => {
    const text = await (await scrape()).text();
    const checked = spawnSync(PROMTOOL, ['check', 'metrics'], { input: text, encoding: 'utf8' });
    // Status 1 is a parse failure; 3 reports lint problems. The page's names and lines
    // are fixed: it has no HELP lines, and the latency family is named in milliseconds,
    // so those two are the only problems allowed.
    assert.notEqual(checked.status, 1, checked.stderr);
    const allowed = [
      /^corvane_[a-z_]+ no help text$/,
      /^corvane_server_latency_ms metric names should not contain abbreviated units$/,
    ];
    const problems = `${checked.stdout}${checked.stderr}`.split('\n').filter(Boolean);
    for (const problem of problems) assert.ok(allowed.some((re) => re.test(problem)), `${problem}\n${text}`);
  });
});
