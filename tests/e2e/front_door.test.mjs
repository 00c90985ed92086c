// The front door: the player's name read from Login Start without taking a byte, access
// rules by name and address, a server under maintenance, and the status each game
// version sees of a server that answers every version in its own.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { GameServer, endAllClients, login, ping } from './support/game.mjs';
import { frame, handshake, mcString, varInt } from './support/handshake.mjs';
import { RawClient, RawServer, httpRequest } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const BANNED = 'banned here';
const FRIENDS = 'friends only';
const MAINTENANCE = '\u00a7eThis server is under maintenance';
const TOKEN = 'front door token';

// A Login Start as 1.20.2 and later write it: the name, then the player's UUID.
function loginStart(name) {
  return frame(Buffer.concat([varInt(0), mcString(name), Buffer.alloc(16, 7)]));
}

describe('the front door', { timeout: 60_000 }, () => {
  let lobby;
  let classic;
  let build;
  let raw;
  let corvane;
  let dir;
  let port;
  let adminPort;

  const players = async (query = '') => {
    const reply = await httpRequest(adminPort, 'GET', `/api/players${query}`, { headers: { authorization: `Bearer ${TOKEN}` } });
    assert.equal(reply.status, 200, reply.body);
    return JSON.parse(reply.body).players;
  };

  before(async () => {
    lobby = await GameServer.start({ motd: 'lobby' });
    classic = await GameServer.start({ motd: 'classic', version: '1.8.8' });
    build = await GameServer.start({ motd: 'build' });
    raw = await RawServer.start();
    const started = await startCorvane({
      bind: ANY_PORT,
      admin_bind: ANY_PORT,
      handshake_timeout_secs: 1,
      access_log: true,
      probe_interval_secs: 1,
      deny: ['Griefer', '127.0.66.0/24'],
      deny_message: BANNED,
      servers: [
        { name: 'lobby', domains: ['lobby.example'], addresses: [lobby.address] },
        { name: 'classic', domains: ['classic.example'], addresses: [classic.address] },
        { name: 'build', domains: ['build.example'], addresses: [build.address], allow: ['Staff'], maintenance: true },
        {
          name: 'raw', domains: ['raw.example'], addresses: [`127.0.0.1:${raw.port}`],
          allow: ['Friend'], deny_message: FRIENDS,
        },
      ],
    }, { env: { CORVANE_ADMIN_TOKEN: TOKEN } });
    ({ corvane, dir, port } = started);
    adminPort = started.adminPort;
  });

  after(async () => {
    endAllClients();
    await stopAll();
    lobby.close();
    classic.close();
    build.close();
    await raw.close();
    rmSync(dir, { recursive: true, force: true });
  });

  test('players of two game versions are named in "connected" and in the list of players', async () => {
    const joined = [];
    for (const [host, name, version] of [['lobby.example', 'Alice', undefined], ['classic.example', 'Bob', '1.8.8']]) {
      const outcome = await login(port, host, name, { version });
      assert.ok(outcome.joined, `${name} joined`);
      joined.push(outcome.joined);
      const record = await corvane.waitForLog('connected', { player: name });
      assert.deepEqual(Object.keys(record.attrs), ['remote', 'host', 'server', 'player']);
    }
    const listed = await players();
    assert.deepEqual(listed.map((p) => [p.server, p.name, p.host, p.remote]),
      [['classic', 'Bob', 'classic.example', '127.0.0.1'], ['lobby', 'Alice', 'lobby.example', '127.0.0.1']]);
    for (const p of listed) {
      assert.deepEqual(Object.keys(p), ['name', 'server', 'host', 'remote', 'since', 'bytes_in', 'bytes_out']);
      assert.ok(p.bytes_out > 0 && Math.abs(Date.parse(p.since) - Date.now()) < 60_000, JSON.stringify(p));
    }
    assert.deepEqual((await players('?server=lobby')).map((p) => p.name), ['Alice']);
    assert.deepEqual(await players('?server=nowhere'), []);
    for (const [client, name] of [[joined[0], 'Alice'], [joined[1], 'Bob']]) {
      client.end();
      const ended = await corvane.waitForLog('disconnected', { player: name });
      assert.deepEqual(Object.keys(ended.attrs).slice(0, 4), ['remote', 'server', 'player', 'host']);
    }
    assert.deepEqual(await players(), []);
  });

  test('a denied name and a denied address range are refused on every server', async () => {
    assert.deepEqual(await login(port, 'lobby.example', 'griefer'), { disconnect: BANNED });
    assert.deepEqual(await login(port, 'lobby.example', 'Carol', { from: '127.0.66.9' }), { disconnect: BANNED });
    const status = await ping(port, 'nowhere.example', { from: '127.0.66.9' });
    assert.equal(status.description.text, BANNED, 'the address is refused for unknown hosts too');
    await corvane.waitForLog('refused', { reason: 'denied', server: 'lobby' });
  });

  test('under maintenance only the allowed name joins, and pings show the message', async () => {
    const { joined } = await login(port, 'build.example', 'Staff');
    assert.ok(joined);
    joined.end();
    assert.deepEqual(await login(port, 'build.example', 'Player'), { disconnect: MAINTENANCE });
    const status = await ping(port, 'build.example');
    assert.equal(status.description.text, MAINTENANCE);
  });

  test('a name rule waits for Login Start, and the backend gets every byte as it was sent', async () => {
    const hello = handshake({ host: 'raw.example', nextState: 2 });
    const start = loginStart('Friend');
    const client = await RawClient.connect(port);
    // The handshake alone first, then Login Start in two pieces.
    client.write(hello);
    client.write(start.subarray(0, 3));
    client.write(start.subarray(3));
    const conn = await raw.waitForConnection((c) => c.received.length >= hello.length + start.length, 'the relayed login');
    assert.deepEqual(conn.received, Buffer.concat([hello, start]));
    client.destroy();

    const stranger = await RawClient.connect(port);
    stranger.write(Buffer.concat([handshake({ host: 'raw.example', nextState: 2 }), loginStart('Stranger')]));
    await stranger.waitForClose();
    assert.match(stranger.received.toString('utf8'), new RegExp(FRIENDS));
    // The backend's other connections are Corvane's probes.
    assert.equal(raw.connections.filter((c) => c.received.includes('Stranger')).length, 0,
      'a refused login is never dialled');

    // A Login Start that never comes leaves the login without a name once the
    // handshake's time is up, which a list of names only refuses.
    const silent = await RawClient.connect(port);
    silent.write(handshake({ host: 'raw.example', nextState: 2 }));
    await silent.waitForClose('the refusal of a login without a name');
    assert.match(silent.received.toString('utf8'), new RegExp(FRIENDS));
  });
});

describe('the status each game version sees', { timeout: 60_000 }, () => {
  let multi;
  let corvane;
  let dir;
  let port;

  before(async () => {
    // Answers every client in the client's own version.
    multi = await GameServer.start({ motd: 'every version', version: false });
    ({ corvane, dir, port } = await startCorvane({
      bind: ANY_PORT,
      servers: [
        { name: 'multi', domains: ['multi.example'], addresses: [multi.address], status_per_version: true },
        { name: 'single', domains: ['single.example'], addresses: [multi.address] },
      ],
    }));
    await corvane.waitForLog('backend up', { server: 'multi' });
    await corvane.waitForLog('backend up', { server: 'single' });
  });

  after(async () => {
    await stopAll();
    multi.close();
    rmSync(dir, { recursive: true, force: true });
  });

  test('pings of three versions show what the backend tells each directly', async () => {
    for (const version of ['1.8.8', '1.12.2', '1.21.1']) {
      const direct = await ping(multi.port, 'multi.example', { version });
      const through = await ping(port, 'multi.example', { version });
      assert.deepEqual(through.version, direct.version, version);
      // Asked once and kept: the next ping of that version is answered the same.
      assert.deepEqual((await ping(port, 'multi.example', { version })).version, direct.version, version);
    }
    // Without the member, every version sees the probe's record, as before.
    const old = await ping(port, 'single.example', { version: '1.8.8' });
    assert.equal(old.version.protocol, 767);
  });
});
