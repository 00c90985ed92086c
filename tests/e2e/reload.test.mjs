// Live configuration: the running corvane takes in edits of its configuration file.
// Relays already running keep their backend; the next connection follows the new routes.
import assert from 'node:assert/strict';
import { renameSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { handshake } from './support/handshake.mjs';
import { LOOPBACK, RawClient, RawServer, freePort } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const REJECTED = 'config reload rejected, keeping previous config';
const BIND_WARNING = 'bind address changes need a restart';

describe('configuration edits while relays run', { timeout: 120_000 }, () => {
  let dir;
  let configPath;
  let serverA;
  let serverB;
  let corvane;
  let port;
  let config;
  let firstRelay;
  let firstAtA;

  // Replaces the file in one step, as an editor saving it does, so that no poll can
  // read it half written; gives the index of the next log line.
  function rewrite(content) {
    const from = corvane.lines.stderr.length;
    const next = path.join(dir, 'next.json');
    writeFileSync(next, typeof content === 'string' ? content : JSON.stringify(content, null, 2));
    renameSync(next, configPath);
    return from;
  }

  // Opens a relay for a.example.com that carries `marker` after its handshake and gives
  // the player's end and the connection it made at `backend`, the other one unreached.
  async function relay(marker, backend, other) {
    const client = await RawClient.connect(port);
    client.write(Buffer.concat([handshake({ host: 'a.example.com', nextState: 2 }), Buffer.from(marker)]));
    const carries = (c) => c.received.includes(marker);
    const conn = await backend.waitForConnection(carries, `the relay carrying "${marker}" at ${backend.name}`);
    assert.equal(other.connections.some(carries), false, `"${marker}" also reached ${other.name}`);
    return { client, conn };
  }

  const routeTo = (name, backend) => [{ name, domains: ['a.example.com'], addresses: [`${LOOPBACK}:${backend.port}`] }];

  before(async () => {
    serverA = Object.assign(await RawServer.start(), { name: 'A' });
    serverB = Object.assign(await RawServer.start(), { name: 'B' });
    // Probes would only add connections to the backends; one cycle an hour keeps them rare.
    config = { bind: ANY_PORT, probe_interval_secs: 3600, servers: routeTo('a', serverA) };
    ({ corvane, dir, configPath, port } = await startCorvane(config, { args: ['-debug'] }));
    await corvane.waitForLog('corvane listening', { addr: config.bind, servers: 1 });

    ({ client: firstRelay, conn: firstAtA } = await relay('first relay', serverA, serverB));
    assert.equal((await corvane.waitForLog('connected', { server: 'a' })).level, 'INFO');
  });

  after(async () => {
    await stopAll();
    await serverA?.close();
    await serverB?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('a new route takes the next connection while the running relay keeps its server', async () => {
    config = { ...config, servers: routeTo('b', serverB) };
    const from = rewrite(config);
    const reloaded = await corvane.waitForLog('config reloaded', { servers: 1 }, { from });
    assert.equal(reloaded.level, 'INFO');

    await relay('second relay', serverB, serverA);
    assert.equal((await corvane.waitForLog('connected', { server: 'b' }, { from })).level, 'INFO');

    // The first relay still copies both ways between the player and A.
    firstRelay.write('player after the reload');
    await serverA.waitForConnection((c) => c === firstAtA && c.received.includes('player after the reload'), 'more bytes at A');
    firstAtA.socket.write('A after the reload');
    const back = await firstRelay.waitForBytes(Buffer.byteLength('A after the reload'));
    assert.equal(back.toString(), 'A after the reload');
    assert.equal(firstRelay.isClosed, false);
    assert.equal(firstAtA.ended, false);
  });

  test('an invalid edit is reported once and the routes in force stay', async () => {
    const from = rewrite('{"bindx": ":1"}');
    const rejected = await corvane.waitForLog(REJECTED, {}, { from });
    assert.equal(rejected.level, 'ERROR');
    assert.deepEqual(rejected.attrs, { err: 'json: unknown field "bindx"' });

    await relay('while rejected', serverB, serverA);
  });

  test('a bind change warns, is taken in, and leaves the listener where it was', async () => {
    const from = rewrite({ ...config, bind: `${LOOPBACK}:${await freePort()}` });
    const reloaded = await corvane.waitForLog('config reloaded', { servers: 1 }, { from });
    const warning = await corvane.waitForLog(BIND_WARNING, {}, { from });
    assert.equal(warning.level, 'WARN');
    assert.deepEqual(warning.attrs, {});
    const lines = corvane.lines.stderr;
    assert.ok(lines.indexOf(warning.line, from) < lines.indexOf(reloaded.line, from), 'the warning comes first');

    // The players' listener stays on the address it was opened on.
    await relay('after the bind change', serverB, serverA);
    // Across every poll since, the invalid content was reported once, and the warning too.
    const counts = (msg) => corvane.records().filter((r) => r.msg === msg).length;
    assert.equal(counts(REJECTED), 1);
    assert.equal(counts(BIND_WARNING), 1);
  });
});
