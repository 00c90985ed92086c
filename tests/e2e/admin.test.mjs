// The admin HTTP server of a running corvane: its routes and token check, the
// configuration round trip through the API, and how its start-up fails without harm.
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { ping } from './support/game.mjs';
import { LOOPBACK, RawClient, freePort, httpRequest as request, refusingAddress } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const TOKEN = 'e2e admin token';
const AUTH = { authorization: `Bearer ${TOKEN}` };
const DISABLED = 'admin_bind is set but CORVANE_ADMIN_TOKEN is empty; admin UI disabled';
const dirs = [];

after(async () => {
  await stopAll();
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

// Starts corvane on `config` (and `envFile`, when given, as .env) in a fresh directory,
// waiting until it serves players.
async function serve(config, options) {
  const started = await startCorvane(config, options);
  dirs.push(started.dir);
  return started;
}

// Gives whether something accepts connections at port.
function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, LOOPBACK);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

describe('admin API', { timeout: 60_000 }, () => {
  let corvane;
  let configPath;
  let adminPort;
  let config;

  before(async () => {
    config = {
      bind: ANY_PORT,
      admin_bind: ANY_PORT,
      probe_interval_secs: 3600,
      servers: [{ name: 'lobby', domains: ['lobby.example'], addresses: [await refusingAddress()] }],
    };
    // The token comes from the env file, as an operator would set it.
    ({ corvane, configPath, adminPort } = await serve(config, { envFile: `CORVANE_ADMIN_TOKEN="${TOKEN}"\n` }));
    const started = await corvane.waitForLog('admin listening', { addr: config.admin_bind });
    assert.equal(started.level, 'INFO');
  });

  test('every route answers with and without the token', async () => {
    const cases = [
      { method: 'GET', path: '/', headers: {}, status: 200, type: 'text/html; charset=utf-8' },
      { method: 'GET', path: '/api/overview', headers: AUTH, status: 200, type: 'application/json' },
      { method: 'GET', path: '/api/config', headers: AUTH, status: 200, type: 'application/json' },
      { method: 'GET', path: '/metrics', headers: AUTH, status: 200, type: 'text/plain; version=0.0.4' },
      { method: 'GET', path: '/metrics', headers: { authorization: TOKEN }, status: 200 },
      { method: 'GET', path: '/api/overview', headers: {}, status: 401, body: 'unauthorized\n' },
      { method: 'GET', path: '/api/config', headers: { authorization: `bearer ${TOKEN}` }, status: 401, body: 'unauthorized\n' },
      { method: 'PUT', path: '/api/config', headers: {}, status: 401, body: 'unauthorized\n' },
      { method: 'GET', path: '/metrics', headers: { authorization: 'Bearer wrong' }, status: 401, body: 'unauthorized\n' },
      { method: 'GET', path: '/index.html', headers: AUTH, status: 404, body: '404 page not found\n' },
      { method: 'POST', path: '/api/config', headers: AUTH, status: 405, body: 'Method Not Allowed\n', allow: 'GET, HEAD, PUT' },
      { method: 'DELETE', path: '/metrics', headers: AUTH, status: 405, body: 'Method Not Allowed\n', allow: 'GET, HEAD' },
    ];
    for (const c of cases) {
      const what = `${c.method} ${c.path} ${JSON.stringify(c.headers)}`;
      const res = await request(adminPort, c.method, c.path, { headers: c.headers });
      assert.equal(res.status, c.status, what);
      if (c.type) assert.equal(res.headers['content-type'], c.type, what);
      if (c.body) assert.equal(res.body, c.body, what);
      if (c.status >= 400) {
        assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', what);
        assert.equal(res.headers['x-content-type-options'], 'nosniff', what);
      }
      if (c.status === 401) assert.equal(res.headers['www-authenticate'], 'Bearer realm="corvane"', what);
      assert.equal(res.headers.allow, c.allow, what);
    }
    const overview = JSON.parse((await request(adminPort, 'GET', '/api/overview', { headers: AUTH })).body);
    assert.deepEqual(overview.servers.map((s) => s.name), ['lobby']);
    assert.equal(overview.totals.servers, null);
  });

  test('HEAD gives the headers of GET and no body', async () => {
    for (const urlPath of ['/', '/api/overview']) {
      const get = await request(adminPort, 'GET', urlPath, { headers: AUTH });
      const head = await request(adminPort, 'HEAD', urlPath, { headers: AUTH });
      assert.equal(head.status, 200, urlPath);
      assert.equal(head.body, '', urlPath);
      assert.equal(head.headers['content-type'], get.headers['content-type'], urlPath);
      assert.equal(head.headers['content-length'], String(Buffer.byteLength(get.body)), urlPath);
    }
  });

  test('the page may not be framed by another site', async () => {
    const page = await request(adminPort, 'GET', '/');
    assert.equal(page.headers['content-security-policy'],
      "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
    assert.equal(page.headers['x-frame-options'], 'DENY');
  });

  test('an absolute-form target is routed by its path', async () => {
    const cases = [
      { path: `http://${LOOPBACK}:${adminPort}/api/config`, status: 200 },
      { path: 'http://corvane.test/api/overview?view=all', status: 200 },
      { path: 'http://corvane.test', status: 200, type: 'text/html; charset=utf-8' },
      { path: 'http://corvane.test/index.html', status: 404 },
    ];
    for (const c of cases) {
      const res = await request(adminPort, 'GET', c.path, { headers: AUTH });
      assert.equal(res.status, c.status, c.path);
      if (c.type) assert.equal(res.headers['content-type'], c.type, c.path);
    }
    const inForce = JSON.parse((await request(adminPort, 'GET', 'http://corvane.test/api/config', { headers: AUTH })).body);
    assert.equal(inForce.servers[0].name, 'lobby');
  });

  test('a saved configuration is read back as saved and not reloaded again', async () => {
    const next = { ...config, probe_interval_secs: 1800, servers: [{ ...config.servers[0], name: 'hub<&>' }] };
    const from = corvane.lines.stderr.length;
    const put = await request(adminPort, 'PUT', '/api/config', { headers: AUTH, body: JSON.stringify(next) });
    assert.equal(put.status, 200, put.body);
    assert.match(put.body, /"name":"hub\\u003c\\u0026\\u003e"/);
    assert.match(put.body, /"handshake_timeout_secs":5,/);
    assert.ok(put.body.endsWith('}\n'));
    assert.equal((await request(adminPort, 'GET', '/api/config', { headers: AUTH })).body, put.body);
    assert.deepEqual(JSON.parse(readFileSync(configPath, 'utf8')), JSON.parse(put.body));

    // The watcher polls every two seconds: a tick and some later, the save has still not
    // come back as a reload.
    await assert.rejects(corvane.waitForLog('config reloaded', {}, { from, timeoutMs: 3_000 }), /no a log record/);
    config = next;
  });

  test('a refused configuration leaves the file as it was', async () => {
    const before = readFileSync(configPath);
    const cases = [
      { body: JSON.stringify({ ...config, colour: 'red' }), message: /colour/ },
      // Cut at 1 MiB, the rest is never read: the JSON is not closed.
      { body: `{"servers": []${' '.repeat(1_200_000)}}`, message: /./ },
    ];
    for (const c of cases) {
      const res = await request(adminPort, 'PUT', '/api/config', { headers: AUTH, body: c.body });
      assert.equal(res.status, 400, res.body);
      assert.match(res.body, c.message);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
    }
    assert.deepEqual(readFileSync(configPath), before);
  });

  test('a client that does not finish its request headers is disconnected', async () => {
    const slow = await RawClient.connect(adminPort);
    slow.write('GET /api/overview HTTP/1.1\r\nHost: admin\r\n');
    await slow.waitForClose('the admin server closing a connection with unfinished headers');
    assert.equal(slow.received.length, 0);
  });
});

describe('admin server start-up', { timeout: 60_000 }, () => {
  test('without a token it warns and serves the health routes alone; without admin_bind it is silent', async () => {
    for (const withBind of [true, false]) {
      // Known before the start: nothing may listen there after it.
      const adminPort = await freePort();
      const config = {
        bind: ANY_PORT,
        admin_bind: withBind ? `${LOOPBACK}:${adminPort}` : '',
        servers: [],
      };
      const { corvane } = await serve(config, { env: { CORVANE_ADMIN_TOKEN: '' } });
      const warnings = corvane.records().filter((r) => r.msg === DISABLED);
      assert.equal(warnings.length, withBind ? 1 : 0);
      if (withBind) {
        assert.equal(warnings[0].level, 'WARN');
        assert.deepEqual(warnings[0].attrs, {});
      }
      assert.equal(corvane.records().some((r) => r.msg === 'admin listening'), withBind);
      assert.equal(corvane.records().some((r) => r.msg === 'admin server'), false);
      assert.equal(await listening(adminPort), withBind);
      if (withBind) {
        assert.equal((await request(adminPort, 'GET', '/healthz')).status, 200);
        assert.equal((await request(adminPort, 'GET', '/api/overview', { headers: AUTH })).status, 404);
      }
      await corvane.stop();
    }
  });

  test('an admin address in use is logged and players are still served', async () => {
    const taken = net.createServer();
    await new Promise((resolve) => taken.listen(0, LOOPBACK, resolve));
    try {
      const config = {
        bind: ANY_PORT,
        admin_bind: `${LOOPBACK}:${taken.address().port}`,
        servers: [],
      };
      const { corvane, port } = await serve(config, { env: { CORVANE_ADMIN_TOKEN: TOKEN } });
      const failed = await corvane.waitForLog('admin server');
      assert.equal(failed.level, 'ERROR');
      assert.match(failed.attrs.err, /address already in use/i);
      const status = await ping(port, 'nobody.example');
      assert.equal(status.description.text, '§cUnknown server');
      await corvane.stop();
    } finally {
      taken.close();
    }
  });
});
