// The serving corvane process with real peers: game servers and players from
// minecraft-protocol, raw sockets for byte-exact checks, and haproxy as an independent
// reader of the PROXY protocol header.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { GameServer, endAllClients, login, ping, statusEssentials, waitForEnd } from './support/game.mjs';
import { PROTOCOL_1_21_1, frame, handshake, loginDisconnect, mcString, proxyV2Ipv4, varInt } from './support/handshake.mjs';
import { haproxyAvailable, startHaproxy } from './support/haproxy.mjs';
import { LOOPBACK, RawClient, RawServer, refusingAddress, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const dirs = [];

after(() => {
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

// Starts corvane on `config` with -debug in a fresh directory, once it listens.
async function serve(config) {
  const started = await startCorvane(config, { args: ['-debug'] });
  dirs.push(started.dir);
  assert.equal(started.listening.level, 'INFO');
  assert.equal(started.listening.attrs.servers, String(config.servers.length));
  return started;
}

// The status document corvane composes when it refuses a player.
function refusal(message) {
  return {
    description: { text: message },
    players: { max: 0, online: 0 },
    version: { name: 'Corvane', protocol: PROTOCOL_1_21_1 },
  };
}

describe('routing, cached pings and refusals with game peers', { timeout: 120_000 }, () => {
  let lobby;
  let games;
  let corvane;
  let port;

  before(async () => {
    lobby = await GameServer.start({ motd: 'Lobby of the e2e suite' });
    games = await GameServer.start({ motd: 'Games of the e2e suite' });
    const nobodyListens = await refusingAddress();
    ({ corvane, port } = await serve({
      bind: ANY_PORT,
      probe_interval_secs: 1,
      handshake_timeout_secs: 1,
      connect_timeout_secs: 1,
      max_conns_per_ip: 0,
      servers: [
        { name: 'lobby', domains: ['lobby.example.com'], addresses: [lobby.address] },
        { name: 'games', domains: ['*.games.example.com'], addresses: [games.address], send_proxy_protocol: false, max_connections: 0 },
        { name: 'tiny', domains: ['tiny.example.com'], addresses: [lobby.address], max_connections: 1 },
        { name: 'gone', domains: ['gone.example.com'], addresses: [nobodyListens] },
      ],
    }));
    for (const server of ['lobby', 'games', 'tiny']) {
      assert.equal((await corvane.waitForLog('backend up', { server })).level, 'INFO');
    }
    assert.equal((await corvane.waitForLog('backend down', { server: 'gone' })).level, 'WARN');
  });

  after(async () => {
    endAllClients();
    await stopAll();
    lobby?.close();
    games?.close();
  });

  const logins = [
    { kind: 'an exact name', typed: 'lobby.example.com', user: 'Alice', server: 'lobby', backend: () => lobby, other: () => games },
    // The typed address reaches the log and the backend exactly as sent, capitals and all.
    { kind: 'a wildcard', typed: 'Deep.A.Games.Example.com', user: 'Bob', server: 'games', backend: () => games, other: () => lobby },
  ];
  for (const c of logins) {
    test(`a login by ${c.kind} reaches its server`, async () => {
      const { joined } = await login(port, c.typed, c.user);
      assert.ok(joined, 'the player got into the game through the relay');
      const seen = await c.backend().waitForLogin(c.user);
      assert.equal(seen.serverHost, c.typed);
      assert.equal(c.other().logins.some((p) => p.username === c.user), false);
      const connected = await corvane.waitForLog('connected', { host: c.typed });
      assert.equal(connected.level, 'INFO');
      assert.deepEqual(Object.entries(connected.attrs), [['remote', LOOPBACK], ['host', c.typed], ['server', c.server]]);
      joined.end();
    });
  }

  test('a server-list ping is answered from the fresh health record', async () => {
    const status = await ping(port, 'lobby.example.com');
    assert.equal(status.description.text, lobby.motd);
    assert.deepEqual(status.version, { name: '1.21.1', protocol: PROTOCOL_1_21_1 });
    assert.ok('latency' in status, 'the ping got its pong');
    // A relayed ping would have reached the backend before its answer came back.
    assert.deepEqual(lobby.handshakesFor('lobby.example.com', 1), []);
  });

  test('a ping sent whole in one write gets the cached status, then its pong', async () => {
    const payload = Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]);
    const pingFrame = frame(Buffer.concat([varInt(1), payload]));
    const client = await RawClient.connect(port);
    client.write(Buffer.concat([handshake({ host: 'lobby.example.com', nextState: 1 }), frame(varInt(0)), pingFrame]));
    await client.waitForClose('the end of the exchange');
    const bytes = client.received;
    const readVarInt = (at) => {
      let value = 0;
      for (let shift = 0; ; shift += 7, at += 1) {
        value |= (bytes[at] & 0x7f) << shift;
        if ((bytes[at] & 0x80) === 0) return [value, at + 1];
      }
    };
    const [length, body] = readVarInt(0);
    assert.equal(bytes[body], 0x00, 'a status response');
    const [textLength, text] = readVarInt(body + 1);
    assert.equal(text + textLength, body + length);
    const status = JSON.parse(bytes.subarray(text, text + textLength).toString('utf8'));
    assert.equal(status.description.text, lobby.motd);
    assert.deepEqual(bytes.subarray(body + length), pingFrame, 'the pong echoes the ping, and nothing follows');
    assert.deepEqual(lobby.handshakesFor('lobby.example.com', 1), []);
  });

  const refusals = [
    {
      cause: 'an unknown address',
      typed: 'nowhere.example.org',
      message: '§cUnknown server',
      log: { msg: 'unknown host', level: 'DEBUG', attrs: { remote: LOOPBACK, host: 'nowhere.example.org' } },
    },
    {
      cause: 'a server with no reachable backend',
      typed: 'gone.example.com',
      message: '§cgone is offline',
      log: { msg: 'backend unreachable', level: 'WARN', attrs: { server: 'gone' } },
    },
  ];
  for (const c of refusals) {
    test(`${c.cause} is refused in the server list and at login`, async () => {
      const from = corvane.lines.stderr.length;
      const status = await ping(port, c.typed);
      assert.deepEqual(statusEssentials(status), refusal(c.message));
      assert.ok('latency' in status, 'the refusal answers the ping too');
      const logged = await corvane.waitForLog(c.log.msg, c.log.attrs, { from });
      assert.equal(logged.level, c.log.level);
      assert.deepEqual(Object.keys(logged.attrs), c.log.msg === 'unknown host' ? ['remote', 'host'] : ['server', 'err']);
      assert.deepEqual(await login(port, c.typed, 'Frank'), { disconnect: c.message });
    });
  }

  test('a full server refuses pings and logins while its one relay is held', async () => {
    const { joined: holder } = await login(port, 'tiny.example.com', 'Carol');
    assert.ok(holder);
    const status = await ping(port, 'tiny.example.com');
    assert.deepEqual(statusEssentials(status), refusal('§cServer is full'));
    assert.deepEqual(await login(port, 'tiny.example.com', 'Dave'), { disconnect: '§cServer is full' });
    assert.equal(lobby.logins.some((p) => p.username === 'Dave'), false);
    holder.end();
  });

  const badHandshakes = [
    { kind: 'a client that sends nothing', bytes: null },
    { kind: 'a legacy server-list ping', bytes: Buffer.from([0xfe, 0x01, 0xfa]), err: 'legacy ping' },
  ];
  for (const c of badHandshakes) {
    test(`${c.kind} is closed without an answer`, async () => {
      const from = corvane.lines.stderr.length;
      const client = await RawClient.connect(port);
      if (c.bytes) client.write(c.bytes);
      await client.waitForClose();
      assert.equal(client.received.length, 0);
      const record = await corvane.waitForLog('bad handshake', {}, { from });
      assert.equal(record.level, 'DEBUG');
      assert.equal(record.attrs.remote, LOOPBACK);
      if (c.err) assert.equal(record.attrs.err, c.err);
      else assert.ok(record.attrs.err);
    });
  }

  test('an interrupt shuts down with status 0 and drops the players', async () => {
    const { joined: player } = await login(port, 'lobby.example.com', 'Eve');
    assert.ok(player);
    assert.deepEqual(await corvane.stop('SIGINT'), { code: 0, signal: null });
    const { line } = await corvane.waitForLog('shutting down');
    assert.match(line, /^time=\S+ level=INFO msg="shutting down"$/);
    await waitForEnd(player);
  });
});

describe('byte-exact relay, PROXY header and per-address limit', { timeout: 120_000 }, () => {
  let raw;
  let behindHaproxy;
  let haproxy;
  let corvane;
  let port;

  before(async () => {
    raw = await RawServer.start();
    const servers = [
      { name: 'raw', domains: ['play.example.com'], addresses: [`${LOOPBACK}:${raw.port}`] },
      { name: 'rawpp', domains: ['pp.example.com'], addresses: [`${LOOPBACK}:${raw.port}`], send_proxy_protocol: true },
    ];
    if (haproxyAvailable) {
      behindHaproxy = await RawServer.start();
      const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-haproxy-'));
      dirs.push(dir);
      haproxy = await startHaproxy({ dir, backendPort: behindHaproxy.port });
      servers.push({ name: 'proxied', domains: ['haproxy.example.com'], addresses: [haproxy.address], send_proxy_protocol: true });
    }
    // The handshake timeout outlasts the test, so connections that send nothing stay
    // held for as long as the per-address test needs them.
    ({ corvane, port } = await serve({
      bind: ANY_PORT,
      probe_interval_secs: 1,
      handshake_timeout_secs: 60,
      connect_timeout_secs: 1,
      max_conns_per_ip: 2,
      servers,
    }));
  });

  after(async () => {
    await stopAll();
    await raw?.close();
    await behindHaproxy?.close();
  });

  // What a player sends after its handshake: a login-start-like frame and every byte value.
  const rest = Buffer.concat([
    frame(Buffer.concat([varInt(0), mcString('Grace'), Buffer.alloc(16, 0xab)])),
    Buffer.from(Array.from({ length: 256 }, (_, i) => i)),
  ]);

  // Sends handshake and rest in one write, then closes its side, and gives the finished
  // backend connection whose bytes contain `marker`.
  async function relayOnce(backend, hs, marker) {
    const client = await RawClient.connect(port);
    client.socket.end(Buffer.concat([hs, rest]));
    const conn = await backend.waitForConnection((c) => c.ended && c.received.includes(marker), `backend connection carrying ${marker}`);
    await client.waitForClose();
    return { client, conn };
  }

  const replays = [
    {
      kind: 'without a header',
      server: 'raw',
      // A typed address with bytes after a NUL, a non-minimal length prefix and bytes
      // after the next state: all of it must reach the backend untouched.
      host: Buffer.from('play.example.com\0extra', 'latin1'),
      lengthPrefix: (n) => Buffer.from([0x80 | n, 0x00]), // n < 128 in two bytes
      bodyTail: Buffer.from([0x07, 0x08, 0x09]),
      header: () => Buffer.alloc(0),
    },
    {
      kind: 'after a PROXY header',
      server: 'rawpp',
      host: Buffer.from('pp.example.com\0fml', 'latin1'),
      header: (client) => proxyV2Ipv4({ address: LOOPBACK, port: client.localPort }, { address: LOOPBACK, port }),
    },
  ];
  for (const c of replays) {
    test(`the handshake is replayed byte for byte ${c.kind}`, async () => {
      const minimal = handshake({ host: c.host, nextState: 2, bodyTail: c.bodyTail });
      const hs = c.lengthPrefix ? Buffer.concat([c.lengthPrefix(minimal.length - 1), minimal.subarray(1)]) : minimal;
      const { client, conn } = await relayOnce(raw, hs, c.host);
      const expected = Buffer.concat([c.header(client), hs, rest]);
      assert.equal(conn.received.toString('hex'), expected.toString('hex'));
      const connected = await corvane.waitForLog('connected', { server: c.server });
      assert.deepEqual(Object.entries(connected.attrs), [['remote', LOOPBACK], ['host', c.host.toString('latin1')], ['server', c.server]]);
    });
  }

  test('haproxy reads the player address from the PROXY header', { skip: !haproxyAvailable && 'haproxy is not installed' }, async () => {
    const hs = handshake({ host: 'haproxy.example.com', nextState: 2 });
    const { client, conn } = await relayOnce(behindHaproxy, hs, Buffer.from('haproxy.example.com'));
    // haproxy took the v2 header off whole and put in front its own v1 line with the
    // player's and the proxy's endpoints as it understood them.
    const understood = `PROXY TCP4 ${LOOPBACK} ${LOOPBACK} ${client.localPort} ${port}\r\n`;
    assert.equal(conn.received.toString('latin1'), understood + Buffer.concat([hs, rest]).toString('latin1'), haproxy.describe());
  });

  test('a third connection from one address is closed at once, without a byte', async () => {
    const held = [await RawClient.connect(port), await RawClient.connect(port)];
    const third = await RawClient.connect(port);
    const all = [...held, third];
    await withTimeout(Promise.race(all.map((c) => c.closed)), 'a refused connection');
    // Which of the three the proxy admitted depends on its scheduling; exactly one is out.
    const refused = all.filter((c) => c.isClosed);
    assert.equal(refused.length, 1);
    assert.equal(refused[0].received.length, 0);
    const [first, second] = all.filter((c) => !c.isClosed);

    // The two admitted ones are served: an unknown address gets its login disconnect.
    const unknownLogin = handshake({ host: 'nobody.example.net', nextState: 2 });
    const disconnect = loginDisconnect('§cUnknown server');
    first.write(unknownLogin);
    assert.equal((await first.waitForBytes(disconnect.length)).toString('hex'), disconnect.toString('hex'));
    await first.waitForClose();

    // With one slot free again, the next connection is admitted.
    const next = await RawClient.connect(port);
    next.write(unknownLogin);
    assert.equal((await next.waitForBytes(disconnect.length)).toString('hex'), disconnect.toString('hex'));

    second.write(unknownLogin);
    assert.equal((await second.waitForBytes(disconnect.length)).toString('hex'), disconnect.toString('hex'));
    for (const c of [next, second]) await c.waitForClose();
  });
});
