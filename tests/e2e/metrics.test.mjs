// The metrics page of a running corvane with a probed game server and real traffic,
// checked by Prometheus's own parser (promtool); and its extended group, which the
// configuration turns on.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { EchoServer } from './support/faults.mjs';
import { GameServer, endAllClients, login, ping, waitForEnd } from './support/game.mjs';
import { handshake } from './support/handshake.mjs';
import { LOOPBACK, RawClient } from './support/net.mjs';
import { WAIT_MS, stopAll } from './support/process.mjs';

const TOKEN = 'metrics-token';
const PROMTOOL = '/usr/bin/promtool';

// The value of the sample written exactly as `series`, or undefined.
function sample(text, series) {
  const line = text.split('\n').find((l) => l.startsWith(`${series} `));
  return line === undefined ? undefined : Number(line.slice(series.length + 1));
}

// The families of the traffic and health groups, the only ones without extended_metrics.
const DESCRIBED = [
  'corvane_uptime_seconds', 'corvane_connections_active', 'corvane_connections_total',
  'corvane_connections_rejected_total', 'corvane_unknown_host_total', 'corvane_server_connections_active',
  'corvane_server_connections_total', 'corvane_server_failures_total', 'corvane_server_bytes_in_total',
  'corvane_server_bytes_out_total', 'corvane_server_up', 'corvane_server_latency_ms', 'corvane_server_players_online',
];

// What promtool finds in the page: the exit status and its problem lines.
function promtool(text) {
  const checked = spawnSync(PROMTOOL, ['check', 'metrics'], { input: text, encoding: 'utf8' });
  return { status: checked.status, stderr: checked.stderr,
    problems: `${checked.stdout}${checked.stderr}`.split('\n').filter(Boolean) };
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
    const checked = promtool(text);
    // Status 1 is a parse failure; 3 reports lint problems. The page's names and lines
    // are fixed: it has no HELP lines, and the latency family is named in milliseconds,
    // so those two are the only problems allowed.
    assert.notEqual(checked.status, 1, checked.stderr);
    const allowed = [
      /^corvane_[a-z_]+ no help text$/,
      /^corvane_server_latency_ms metric names should not contain abbreviated units$/,
    ];
    for (const problem of checked.problems) assert.ok(allowed.some((re) => re.test(problem)), `${problem}\n${text}`);
  });

  test('without extended_metrics lists the described families alone', async () => {
    const text = await (await scrape()).text();
    for (const line of text.split('\n').filter(Boolean)) {
      assert.ok(!line.startsWith('# HELP'), line);
      const family = line.startsWith('# TYPE ') ? line.split(' ')[2] : line.split(/[{ ]/)[0];
      assert.ok(DESCRIBED.includes(family), `${line}\n${text}`);
    }
  });
});

describe('extended metrics', { timeout: 60_000 }, () => {
  let dir;
  let echo;
  let corvane;
  let port;
  let configPath;
  let adminUrl;
  let startedAt;
  const config = {
    bind: ANY_PORT,
    admin_bind: ANY_PORT,
    probe_interval_secs: 3600,
    shutdown_grace_secs: 60,
    extended_metrics: true,
    servers: [{ name: 'lobby', domains: ['lobby.example'], addresses: [] }],
  };

  async function scrape() {
    const res = await fetch(`${adminUrl}/metrics`, { headers: { authorization: `Bearer ${TOKEN}` } });
    assert.equal(res.status, 200);
    return res.text();
  }

  // Replaces the file in one step, as an editor does, and waits for the watcher's
  // record `msg` about it.
  async function rewrite(content, msg) {
    const from = corvane.lines.stderr.length;
    const next = path.join(dir, 'next.json');
    writeFileSync(next, typeof content === 'string' ? content : JSON.stringify(content, null, 2));
    renameSync(next, configPath);
    await corvane.waitForLog(msg, {}, { from });
  }

  before(async () => {
    echo = await EchoServer.start();
    config.servers[0].addresses = [echo.address];
    startedAt = Date.now() / 1000;
    let adminPort;
    ({ corvane, dir, port, adminPort, configPath } = await startCorvane(config, {
      env: { CORVANE_ADMIN_TOKEN: TOKEN },
    }));
    adminUrl = `http://${LOOPBACK}:${adminPort}`;
  });

  after(async () => {
    await stopAll();
    echo?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('follow the described groups and are accepted by promtool without a problem',
    { skip: !existsSync(PROMTOOL) && 'promtool is not installed' }, async () => {
      const text = await scrape();
      const group = text.slice(text.indexOf('# HELP'));
      assert.ok(group.startsWith('# HELP corvane_build_info '), text);
      assert.match(group, /^corvane_build_info\{version="v[^"]+"\} 1$/m);
      const checked = promtool(text);
      assert.notEqual(checked.status, 1, checked.stderr);
      // Only the described families' known problems: none in the extended group.
      for (const problem of checked.problems) {
        const family = problem.split(' ')[0];
        assert.ok(DESCRIBED.includes(family), `${problem}\n${group}`);
      }
    });

  test('give plausible process figures', async () => {
    const text = await scrape();
    assert.ok(sample(text, 'process_open_fds') > 0, text);
    // corvane raises its soft limit to the hard one at start; the page gives the soft one.
    const limits = readFileSync(`/proc/${corvane.proc.pid}/limits`, 'utf8');
    const soft = Number(limits.match(/^Max open files\s+(\d+)/m)[1]);
    assert.equal(sample(text, 'process_max_fds'), soft);
    const start = sample(text, 'process_start_time_seconds');
    assert.ok(Math.abs(start - startedAt) < 60, `started at ${start}, launched at ${startedAt}`);
    assert.ok(sample(text, 'process_cpu_seconds_total') >= 0);
    assert.ok(sample(text, 'process_resident_memory_bytes') > 1 << 20);
    assert.equal(sample(text, 'corvane_log_lines_dropped_total'), 0);
  });

  test('record a rejected reload as failed and a later good one as succeeded', async () => {
    const atStart = await scrape();
    assert.equal(sample(atStart, 'corvane_config_last_reload_success'), 1);
    const started = sample(atStart, 'corvane_config_last_reload_timestamp_seconds');
    assert.ok(Math.abs(started - startedAt) < 60, `${started}`);

    await rewrite('{"servers": [', 'config reload rejected, keeping previous config');
    const rejected = await scrape();
    assert.equal(sample(rejected, 'corvane_config_last_reload_success'), 0);
    const rejectedAt = sample(rejected, 'corvane_config_last_reload_timestamp_seconds');
    assert.ok(rejectedAt >= started, `${rejectedAt} before ${started}`);

    await rewrite({ ...config, max_conns_per_ip: 5 }, 'config reloaded');
    const good = await scrape();
    assert.equal(sample(good, 'corvane_config_last_reload_success'), 1);
    assert.ok(sample(good, 'corvane_config_last_reload_timestamp_seconds') >= rejectedAt);
  });

  test('show the drain while a relay holds the process', async () => {
    assert.equal(sample(await scrape(), 'corvane_draining'), 0);
    const client = await RawClient.connect(port);
    client.write(handshake({ host: 'lobby.example', nextState: 2 }));
    client.write('held');
    await client.waitForBytes(Buffer.byteLength('held'));

    const from = corvane.lines.stderr.length;
    corvane.signalIfRunning('SIGTERM');
    await corvane.waitForLog('draining', {}, { from });
    assert.equal(sample(await scrape(), 'corvane_draining'), 1);
    assert.equal(corvane.exitCode, undefined, 'still draining');
    client.destroy();
    assert.deepEqual(await corvane.waitForExit(), { code: 0, signal: null });
  });
});
