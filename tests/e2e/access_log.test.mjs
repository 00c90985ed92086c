// The access log (access_log set): a "refused" line for each kind of refusal, made by
// real clients; a "disconnected" line for each relay's end, also when a graceful stop
// runs out of time; the admin API's "config saved" and "admin token refused"; and with
// access_log off, none of them.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { ServingCorvane, eventually } from './support/faults.mjs';
import { handshake } from './support/handshake.mjs';
import { LOOPBACK, RawClient, RawServer, httpRequest, refusingAddress, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const LOGIN = 2;

after(() => stopAll());

// A raw player connection from `localAddress` (any of 127.0.0.0/8), so that each case
// has an address, and a per-address limit, of its own.
async function connectFrom(port, localAddress) {
  const client = new RawClient(net.connect({ port, host: LOOPBACK, localAddress }));
  await withTimeout(client.connected, `connection from ${localAddress}`);
  return client;
}

// A relay from `from` to the server of `host`, with `marker` sent after the handshake;
// gives the player's client and the backend's end of the relay.
async function relay(port, backend, host, from, marker) {
  const player = await connectFrom(port, from);
  player.write(handshake({ host, nextState: LOGIN }));
  player.write(marker);
  const conn = await backend.waitForConnection((c) => c.received.includes(marker), `the relay of ${marker}`);
  return { player, conn };
}

function serversFor(backend, offline) {
  return [
    { name: 'lobby', domains: ['play.example.com'], addresses: [`${LOOPBACK}:${backend.port}`] },
    { name: 'tiny', domains: ['tiny.example.com'], addresses: [`${LOOPBACK}:${backend.port}`], max_connections: 1 },
    { name: 'gone', domains: ['gone.example.com'], addresses: [offline] },
  ];
}

// The attributes of "disconnected", in their order.
const DISCONNECTED_KEYS = ['remote', 'server', 'host', 'duration_ms', 'bytes_in', 'bytes_out', 'ended_by'];

describe('the access log', { timeout: 120_000 }, () => {
  let backend;
  let corvane;
  const refusedFrom = (remote) => corvane.corvane.records().filter((r) => r.msg === 'refused' && r.attrs.remote === remote);

  before(async () => {
    backend = await RawServer.start();
    const config = {
      access_log: true,
      handshake_timeout_secs: 1,
      max_conns_per_ip: 2,
      conn_rate_per_ip: 2,
      probe_interval_secs: 3600,
      servers: serversFor(backend, await refusingAddress()),
    };
    corvane = await ServingCorvane.start(config, { args: ['-debug'] });
  });
  after(async () => {
    await corvane?.stop();
    await backend?.close();
  });

  test('writes a "refused" line for each reason, with the fields known by then', async () => {
    const { port } = corvane;
    // Closed before its first byte: no refusal. Looked at last, once every later case's
    // line is in.
    const silent = await connectFrom(port, '127.0.0.19');
    silent.destroy();
    await corvane.corvane.waitForLog('bad handshake', { remote: '127.0.0.19' });

    const held = [];
    const cases = [
      {
        name: 'unknown_host',
        from: '127.0.0.11',
        make: async (client) => client.write(handshake({ host: 'nobody.example.com', nextState: LOGIN })),
        want: { remote: '127.0.0.11', host: 'nobody.example.com', reason: 'unknown_host' },
      },
      {
        name: 'full',
        from: '127.0.0.13',
        make: async (client) => {
          held.push((await relay(port, backend, 'tiny.example.com', '127.0.0.12', 'takes the place')).player);
          client.write(handshake({ host: 'tiny.example.com', nextState: LOGIN }));
        },
        want: { remote: '127.0.0.13', host: 'tiny.example.com', server: 'tiny', reason: 'full' },
      },
      {
        name: 'offline',
        from: '127.0.0.14',
        make: async (client) => client.write(handshake({ host: 'gone.example.com', nextState: LOGIN })),
        want: { remote: '127.0.0.14', host: 'gone.example.com', server: 'gone', reason: 'offline' },
      },
      {
        name: 'per_ip_limit',
        // The third connection of an address that holds two relays already.
        from: '127.0.0.15',
        before: async () => {
          for (const marker of ['first of two', 'second of two']) {
            held.push((await relay(port, backend, 'play.example.com', '127.0.0.15', marker)).player);
          }
        },
        make: async () => {},
        want: { remote: '127.0.0.15', reason: 'per_ip_limit' },
      },
      {
        name: 'bad_handshake',
        from: '127.0.0.17',
        make: async (client) => client.write(Buffer.from([0x00])),  // a frame length of 0
        want: { remote: '127.0.0.17', reason: 'bad_handshake' },
      },
      {
        name: 'timeout',
        from: '127.0.0.18',
        // Part of a handshake, and then nothing until handshake_timeout_secs has passed.
        make: async (client) => client.write(handshake({ host: 'play.example.com', nextState: LOGIN }).subarray(0, 3)),
        want: { remote: '127.0.0.18', reason: 'timeout' },
      },
    ];
    try {
      for (const c of cases) {
        await c.before?.();
        const client = await connectFrom(port, c.from);
        await c.make(client);
        const record = await corvane.corvane.waitForLog('refused', { remote: c.from });
        assert.equal(record.level, 'INFO', c.name);
        assert.deepEqual(record.attrs, c.want, c.name);
        await client.waitForClose(`the refused connection of ${c.name}`);
      }

      // An address past its rate of new connections: each of its logins (for an unknown
      // address, answered and closed, so that no two are open at once) takes a token,
      // until one is closed unanswered.
      const rate = await eventually(async () => {
        const client = await connectFrom(port, '127.0.0.16');
        client.write(handshake({ host: 'nobody.example.com', nextState: LOGIN }));
        await client.waitForClose();
        return refusedFrom('127.0.0.16').find((r) => r.attrs.reason === 'rate_limit');
      }, 'a refusal by the rate of new connections');
      assert.deepEqual(rate.attrs, { remote: '127.0.0.16', reason: 'rate_limit' });
    } finally {
      for (const client of held) client.destroy();
    }
    assert.deepEqual(refusedFrom('127.0.0.19'), [], 'a connection closed before its first byte is no refusal');
  });

  test('holds "refused" back to one line a second per reason, whoever the player, the next counting the ones left out', async () => {
    // A legacy server-list ping is refused as a bad handshake. Each connection comes
    // from an address of its own, which no per-address limit holds back.
    const legacyPing = Buffer.from([0xfe, 0x01, 0xfa]);
    let sent = 0;
    const send = async (bytes) => {
      sent += 1;
      const client = await connectFrom(corvane.port, `127.0.1.${sent}`);
      client.write(bytes);
      await client.waitForClose();
    };
    const lines = () =>
      corvane.corvane.records().filter((r) => r.msg === 'refused' && r.attrs.remote.startsWith('127.0.1.'));
    // The first line that goes out for these players, whatever the earlier cases left.
    const first = await eventually(async () => {
      await send(legacyPing);
      return lines()[0];
    }, 'a line for a legacy ping');
    assert.equal(first.attrs.reason, 'bad_handshake');
    const next = await eventually(async () => {
      await send(Buffer.from([0x00]));
      return lines()[1];
    }, 'the next line for a bad handshake');
    assert.equal(next.attrs.reason, 'bad_handshake');
    assert.ok(Number(next.attrs.suppressed) >= 1, next.line);
    assert.ok(Date.parse(next.time) - Date.parse(first.time) >= 990, `${first.line}\n${next.line}`);
  });

  test('writes "disconnected" when a relay ends, saying which side ended it', async () => {
    const cases = [
      { endedBy: 'player', from: '127.0.0.30', end: ({ player }) => player.socket.end() },
      { endedBy: 'backend', from: '127.0.0.31', end: ({ conn }) => conn.socket.end() },
    ];
    for (const c of cases) {
      const marker = `ended by the ${c.endedBy}`;
      const relayed = await relay(corvane.port, backend, 'play.example.com', c.from, marker);
      relayed.conn.socket.write('back');
      await relayed.player.waitForBytes(4);
      const connected = await corvane.corvane.waitForLog('connected', { remote: c.from });
      c.end(relayed);
      const record = await corvane.corvane.waitForLog('disconnected', { remote: c.from });
      assert.equal(record.level, 'INFO');
      assert.deepEqual(Object.keys(record.attrs), DISCONNECTED_KEYS, record.line);
      const { duration_ms: duration, ...rest } = record.attrs;
      // The handshake is not counted, as in the server's counters.
      assert.deepEqual(rest, {
        remote: c.from,
        server: 'lobby',
        host: 'play.example.com',
        bytes_in: String(Buffer.byteLength(marker)),
        bytes_out: '4',
        ended_by: c.endedBy,
      });
      assert.match(duration, /^\d+$/);
      assert.ok(Number(duration) <= Date.parse(record.time) - Date.parse(connected.time) + 1000, record.line);
      relayed.player.destroy();
    }
  });

  test('writes "config saved" for a save through the API and "admin token refused" for a wrong token', async () => {
    const saved = await corvane.admin('PUT', '/api/config', JSON.stringify(corvane.config));
    assert.equal(saved.status, 200, saved.body);
    const line = await corvane.corvane.waitForLog('config saved');
    assert.equal(line.level, 'INFO');
    assert.deepEqual(line.attrs, { remote: LOOPBACK, servers: '3' });

    const refused = await httpRequest(corvane.adminPort, 'GET', '/api/overview', {
      headers: { authorization: 'Bearer not the token', connection: 'close' },
    });
    assert.equal(refused.status, 401);
    const warning = await corvane.corvane.waitForLog('admin token refused');
    assert.equal(warning.level, 'WARN');
    assert.deepEqual(warning.attrs, { remote: LOOPBACK });
  });
});

describe('a graceful stop that runs out of time', { timeout: 60_000 }, () => {
  test('writes the line of each relay still running, ended_by=drain, before "shutting down"', async () => {
    const backend = await RawServer.start();
    try {
      const config = {
        bind: ANY_PORT,
        access_log: true,
        shutdown_grace_secs: 1,
        servers: serversFor(backend, await refusingAddress()),
      };
      const { corvane, port } = await startCorvane(config);
      const relayed = await relay(port, backend, 'play.example.com', '127.0.0.32', 'still here');
      await corvane.waitForLog('connected', { remote: '127.0.0.32' });
      assert.deepEqual(await corvane.stop('SIGTERM'), { code: 0, signal: null });
      const records = corvane.records();
      const at = (msg) => records.findIndex((r) => r.msg === msg);
      const drained = records.find((r) => r.msg === 'disconnected');
      assert.ok(drained, corvane.describe());
      assert.equal(drained.attrs.ended_by, 'drain');
      assert.equal(drained.attrs.bytes_in, String(Buffer.byteLength('still here')));
      assert.equal(drained.attrs.bytes_out, '0');
      assert.ok(at('draining') < records.indexOf(drained), corvane.describe());
      assert.ok(records.indexOf(drained) < at('shutting down'), corvane.describe());
      relayed.player.destroy();
    } finally {
      await backend.close();
    }
  });
});

describe('with access_log off', { timeout: 60_000 }, () => {
  test('none of the access log lines is written', async () => {
    const backend = await RawServer.start();
    const corvane = await ServingCorvane.start(
      { handshake_timeout_secs: 1, servers: serversFor(backend, await refusingAddress()) },
      { args: ['-debug'] },
    );
    try {
      const relayed = await relay(corvane.port, backend, 'play.example.com', '127.0.0.40', 'quietly');
      relayed.player.socket.end();
      const unknown = await connectFrom(corvane.port, '127.0.0.41');
      unknown.write(handshake({ host: 'nobody.example.com', nextState: LOGIN }));
      await unknown.waitForClose();
      const offline = await connectFrom(corvane.port, '127.0.0.42');
      offline.write(handshake({ host: 'gone.example.com', nextState: LOGIN }));
      await offline.waitForClose();
      const slow = await connectFrom(corvane.port, '127.0.0.43');
      await slow.waitForClose('the handshake time limit');
      assert.equal((await corvane.admin('PUT', '/api/config', JSON.stringify(corvane.config))).status, 200);
      const refused = await httpRequest(corvane.adminPort, 'GET', '/api/overview', {
        headers: { authorization: 'Bearer not the token', connection: 'close' },
      });
      assert.equal(refused.status, 401);
      await corvane.idle();
      // Every line logged is written by the exit.
      await corvane.stopCleanly();
      const messages = corvane.corvane.records().map((r) => r.msg);
      for (const msg of ['refused', 'disconnected', 'config saved', 'admin token refused']) {
        assert.ok(!messages.includes(msg), `${msg}\n${corvane.corvane.describe()}`);
      }
      assert.ok(messages.includes('connected') && messages.includes('unknown host'), corvane.corvane.describe());
    } finally {
      await corvane.stop();
      await backend.close();
    }
  });
});
