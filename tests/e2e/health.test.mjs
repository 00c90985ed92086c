// The admin server's health routes, which probes and balancers ask without a token:
// /healthz while the process runs, /readyz until the drain begins, and the two alone
// when no admin token is set.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, afterEach, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { EchoServer } from './support/faults.mjs';
import { handshake } from './support/handshake.mjs';
import { RawClient, httpRequest as request } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const TOKEN = 'health suite token';
const DISABLED = 'admin_bind is set but CORVANE_ADMIN_TOKEN is empty; admin UI disabled';
const SERVER = { name: 'lobby', domains: ['play.example.com'] };
const dirs = [];
let echo;

afterEach(stopAll);
after(() => {
  echo?.close();
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

async function serve(config, token) {
  const started = await startCorvane({ bind: ANY_PORT, admin_bind: ANY_PORT, ...config }, {
    env: { CORVANE_ADMIN_TOKEN: token },
  });
  dirs.push(started.dir);
  return started;
}

// Asks path with method and checks the plain-text answer a probe gets.
async function expectText(port, method, path, status, body, options) {
  const res = await request(port, method, path, options);
  assert.equal(res.status, status, `${method} ${path}`);
  assert.equal(res.body, method === 'HEAD' ? '' : body, `${method} ${path}`);
  assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(res.headers['x-content-type-options'], 'nosniff');
  assert.equal(res.headers['content-length'], String(Buffer.byteLength(body)));
}

describe('health routes', { timeout: 60_000 }, () => {
  test('answer without the token, which every other route still needs', async () => {
    const { adminPort } = await serve({ servers: [] }, TOKEN);
    for (const method of ['GET', 'HEAD']) {
      await expectText(adminPort, method, '/healthz', 200, 'ok\n');
      await expectText(adminPort, method, '/readyz', 200, 'ok\n');
    }
    assert.equal((await request(adminPort, 'GET', '/api/overview')).status, 401);
    const post = await request(adminPort, 'POST', '/readyz');
    assert.equal(post.status, 405);
    assert.equal(post.headers.allow, 'GET, HEAD');
  });

  test('without a token the admin server serves them alone', async () => {
    const { corvane, adminPort } = await serve({ servers: [] }, '');
    const warnings = corvane.records().filter((r) => r.msg === DISABLED);
    assert.equal(warnings.length, 1);
    assert.equal(warnings[0].level, 'WARN');
    assert.deepEqual(warnings[0].attrs, {});
    assert.ok(adminPort, 'admin listening is logged with its port');
    await expectText(adminPort, 'GET', '/healthz', 200, 'ok\n');
    await expectText(adminPort, 'GET', '/readyz', 200, 'ok\n');
    // Nothing else, with or without an (empty) Authorization header.
    for (const [method, path] of [['GET', '/api/overview'], ['GET', '/'], ['GET', '/metrics'], ['PUT', '/api/config']]) {
      for (const headers of [{}, { authorization: 'Bearer ' }]) {
        await expectText(adminPort, method, path, 404, '404 page not found\n', { headers, body: '{}' });
      }
    }
  });

  test('/readyz turns 503 once the drain begins, while /healthz stays 200', async () => {
    echo ??= await EchoServer.start();
    const { corvane, port, adminPort } = await serve(
      { shutdown_grace_secs: 60, servers: [{ ...SERVER, addresses: [echo.address] }] }, TOKEN);
    // A relay held open keeps the process draining.
    const client = await RawClient.connect(port);
    client.write(handshake({ host: 'play.example.com', nextState: 2 }));
    client.write('held');
    await client.waitForBytes(Buffer.byteLength('held'));
    await expectText(adminPort, 'GET', '/readyz', 200, 'ok\n');

    const from = corvane.lines.stderr.length;
    corvane.signalIfRunning('SIGTERM');
    await corvane.waitForLog('draining', {}, { from });
    for (const method of ['GET', 'HEAD']) {
      await expectText(adminPort, method, '/readyz', 503, 'draining\n');
      await expectText(adminPort, method, '/healthz', 200, 'ok\n');
    }
    assert.equal(corvane.exitCode, undefined, 'still draining');
    client.destroy();
    assert.deepEqual(await corvane.waitForExit(), { code: 0, signal: null });
  });
});
