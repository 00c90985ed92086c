// The admin port against clients that mean harm: lines that never end, bodies sent
// without the token, requests that announce a body and never finish it, more
// connections than the port admits. Each case checks that corvane answers or closes,
// that its memory and descriptors stay bounded and come back, and that players are
// served meanwhile.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { after, describe, test } from 'node:test';

import { handshake } from './support/handshake.mjs';
import { ADMIN_TOKEN, EchoServer, ServingCorvane, descriptors, limitOpenFiles, rssKib, sanitized } from './support/faults.mjs';
import { ping } from './support/game.mjs';
import { RawClient, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const LOGIN = 2;
const MIB = 1024 * 1024;
const AUTH = `Authorization: Bearer ${ADMIN_TOKEN}\r\n`;
const CHUNKED = 'Transfer-Encoding: chunked\r\n';
// Growth of resident memory that an attack may cause while it runs, and what may stay
// after it (the allocator keeps some of what the attack's connections used, for reuse):
// far below what buffering the attack's bytes would take. A repeated attack must fit
// into what the first one left.
const RSS_DURING_KIB = 24 * 1024;
const RSS_AFTER_KIB = 16 * 1024;
const RSS_REPEAT_KIB = 3 * 1024;

after(() => stopAll());

// A raw admin connection that has sent the request line and `headers` (each ended by
// CRLF) and the empty line.
async function sendHeaders(port, requestLine, headers = '') {
  const client = await RawClient.connect(port);
  client.write(`${requestLine}\r\nHost: corvane.test\r\n${headers}\r\n`);
  return client;
}

// Writes `total` bytes of `byte` to `client` as fast as it takes them, stopping early
// once the peer has closed. Gives the number of bytes written.
async function flood(client, byte, total) {
  const piece = Buffer.alloc(MIB, byte);
  let sent = 0;
  while (sent < total && !client.isClosed) {
    // once() rejects on the error of a write to a connection the peer has reset; the
    // close that follows ends the loop.
    if (!client.socket.write(piece)) await Promise.race([once(client.socket, 'drain').catch(() => {}), client.closed]);
    sent += piece.length;
  }
  return sent;
}

// The status of the first reply `client` received, waiting for it.
async function firstStatus(client, what) {
  const reply = await client.waitForBytes(12, what);
  return Number(reply.subarray(9, 12).toString('latin1'));
}

// Samples the resident memory and descriptors of `pid` while `work` runs; gives the
// highest of each besides what work gives.
async function watched(pid, work) {
  // Open sockets besides the listeners, those closing lingering among them.
  const held = () => {
    const counts = descriptors(pid);
    return counts.connections + counts.lingering;
  };
  const peak = { rssKib: rssKib(pid), connections: held() };
  const sampler = setInterval(() => {
    try {
      peak.rssKib = Math.max(peak.rssKib, rssKib(pid));
      peak.connections = Math.max(peak.connections, held());
    } catch {
      // The process ended; the test fails elsewhere.
    }
  }, 20);
  try {
    const result = await work();
    peak.rssKib = Math.max(peak.rssKib, rssKib(pid));
    return { peak, result };
  } finally {
    clearInterval(sampler);
  }
}

// A player relayed to the echoing backend: its relay keeps moving when `check()` gives
// back what it sent.
async function relayedPlayer(port, host) {
  const hello = handshake({ host, nextState: LOGIN });
  const client = await RawClient.connect(port);
  client.write(hello);
  await client.waitForBytes(hello.length, 'echo of the handshake');
  let expected = hello.length;
  const check = async (label) => {
    const bytes = Buffer.from(`still relayed ${label}`);
    client.write(bytes);
    expected += bytes.length;
    await client.waitForBytes(expected, `echo of ${label}`);
  };
  return { client, check };
}

// Lines that never end, on a route that refuses, one that has no body and the one that
// reads the body, chunk sizes and trailers.
const endlessLines = [
  { name: 'chunk-size line on an unknown path', head: ['GET /nothing-here HTTP/1.1', CHUNKED], status: 404 },
  { name: 'chunk-size line on a tokenless PUT', head: ['PUT /api/config HTTP/1.1', CHUNKED], status: 401 },
  { name: 'chunk-size line on the page', head: ['GET / HTTP/1.1', CHUNKED], status: 200 },
  { name: 'chunk-size line on an authorised PUT', head: ['PUT /api/config HTTP/1.1', AUTH + CHUNKED], status: 400 },
  { name: 'trailer line on an authorised PUT', head: ['PUT /api/config HTTP/1.1', AUTH + CHUNKED], prefix: '0\r\nX-Trailer: ', status: 400 },
];

// Starts one endless line: the headers, then `total` bytes of one line.
async function endlessLine(port, { head, prefix = '' }, total) {
  const client = await sendHeaders(port, ...head);
  client.write(prefix);
  const sent = await flood(client, prefix ? 'a' : 'f', total);
  return { client, sent };
}

describe('hostile admin clients', { timeout: 240_000 }, () => {
  test('a never-ending chunk-size or trailer line gets an answer and a close, and memory stays bounded', async (t) => {
    const corvane = await ServingCorvane.start({ servers: [] });
    try {
      await corvane.admin('GET', '/api/config');
      const base = descriptors(corvane.pid).connections;
      const before = rssKib(corvane.pid);
      for (const line of endlessLines) {
        const { peak, result } = await watched(corvane.pid, () => endlessLine(corvane.adminPort, line, 64 * MIB));
        t.diagnostic(`${line.name}: ${result.sent / MIB} MiB sent, resident memory ${before} KiB before, ${peak.rssKib} at most`);
        if (!sanitized(corvane.pid)) {
          assert.ok(peak.rssKib - before < RSS_DURING_KIB, `${line.name}: memory grew by ${peak.rssKib - before} KiB`);
        }
        assert.equal(await firstStatus(result.client, `answer to the ${line.name}`), line.status, line.name);
        await result.client.waitForClose(`close after the ${line.name}`);
      }
      await corvane.connectionsBackTo(base);
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });

  test('tokenless PUTs of almost 1 MiB are refused from their headers, and memory comes back', async (t) => {
    const corvane = await ServingCorvane.start({ servers: [] });
    // Two hundred PUTs that announce one byte short of 1 MiB: each is answered before
    // its body goes out, then sends the body, which is never complete, and waits for the
    // close.
    const round = async () => {
      const clients = await Promise.all(Array.from({ length: 200 }, () =>
        sendHeaders(corvane.adminPort, 'PUT /api/config HTTP/1.1', `Content-Length: ${MIB - 1}\r\n`)));
      const statuses = await Promise.all(clients.map((c) => firstStatus(c, 'answer before the body')));
      assert.deepEqual(new Set(statuses), new Set([401]));
      const body = Buffer.alloc(MIB - 2, 'x');
      for (const client of clients) client.write(body);
      await withTimeout(Promise.all(clients.map((c) => c.closed)), 'close of every refused PUT', 30_000);
    };
    try {
      await corvane.admin('GET', '/api/config');
      const base = descriptors(corvane.pid).connections;
      const rssStart = rssKib(corvane.pid);
      const first = await watched(corvane.pid, round);
      const rssAfterOne = rssKib(corvane.pid);
      const second = await watched(corvane.pid, round);
      await corvane.connectionsBackTo(base);
      const rssEnd = rssKib(corvane.pid);
      t.diagnostic(`resident memory: ${rssStart} KiB at start, at most ${first.peak.rssKib} in the first round, ` +
        `${rssAfterOne} after it, at most ${second.peak.rssKib} in the second, ${rssEnd} after it`);
      if (!sanitized(corvane.pid)) {
        assert.ok(Math.max(first.peak.rssKib, second.peak.rssKib) - rssStart < RSS_DURING_KIB, 'memory grew during a round');
        assert.ok(rssAfterOne - rssStart < RSS_AFTER_KIB, `the first round kept ${rssAfterOne - rssStart} KiB`);
        assert.ok(rssEnd - rssAfterOne < RSS_REPEAT_KIB, `the second round added ${rssEnd - rssAfterOne} KiB`);
      }
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });

  test('Expect: 100-continue is answered only for an authorised PUT', async () => {
    const corvane = await ServingCorvane.start({ servers: [] });
    try {
      const expect = `Content-Length: 2\r\nExpect: 100-continue\r\n`;
      const cases = [
        { headers: expect, status: 401 },
        { headers: AUTH + expect, status: 100 },
      ];
      for (const c of cases) {
        const client = await sendHeaders(corvane.adminPort, 'PUT /api/config HTTP/1.1', c.headers);
        assert.equal(await firstStatus(client, `first answer with ${c.headers}`), c.status);
        client.destroy();
      }
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });

  test('unfinished bodies and idle connections beyond the cap do not take the players\' descriptors', async (t) => {
    const corvane = await ServingCorvane.start({ handshake_timeout_secs: 30, servers: [] });
    try {
      await corvane.admin('GET', '/api/config');
      limitOpenFiles(corvane.pid, 1024);
      const base = descriptors(corvane.pid).connections;
      const attackers = [];
      // Opens 1,100 connections in batches with `open`; a player pings between the
      // batches and is answered.
      const wave = async (open) => {
        for (let batch = 0; batch < 11; batch++) {
          attackers.push(...(await Promise.all(Array.from({ length: 100 }, open))));
          await ping(corvane.port, 'nobody.example');
        }
      };
      const attack = async () => {
        // GETs of the page that announce a body and send only part of it, then stay.
        await wave(async () => {
          const client = await sendHeaders(corvane.adminPort, 'GET / HTTP/1.1', 'Content-Length: 1000\r\n');
          client.write('part of it');
          return client;
        });
        // Requests whose headers never end, held until the header time limit.
        await wave(async () => {
          const client = await RawClient.connect(corvane.adminPort);
          client.write('GET / HTTP/1.1\r\nHost: corvane.test\r\n');
          return client;
        });
      };
      const { peak } = await watched(corvane.pid, attack);
      t.diagnostic(`open sockets: ${base} before, at most ${peak.connections} during the attack`);
      assert.ok(peak.connections - base <= 256 + 16, `${peak.connections - base} sockets held by the attack`);
      await withTimeout(Promise.all(attackers.map((c) => c.closed)), 'close of every attacking connection', 30_000);
      await ping(corvane.port, 'nobody.example');
      await corvane.connectionsBackTo(base);
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });
});

describe('an attack on the admin port while players play', { timeout: 240_000 }, () => {
  test('memory and descriptors stay bounded and come back, and every ping is answered', async (t) => {
    const echo = await EchoServer.start();
    const corvane = await ServingCorvane.start({
      handshake_timeout_secs: 30,
      servers: [{ name: 'echo', domains: ['echo.test'], addresses: [echo.address] }],
    });
    try {
      const warm = await relayedPlayer(corvane.port, 'echo.test');
      warm.client.destroy();
      await corvane.idle();
      const before = descriptors(corvane.pid);
      const rssStart = rssKib(corvane.pid);

      const player = await relayedPlayer(corvane.port, 'echo.test');
      let attacking = true;
      let pings = 0;
      // Four players ping one after another each, and the relayed one keeps talking.
      const pinger = async () => {
        while (attacking) {
          await ping(corvane.port, 'nobody.example');
          pings += 1;
        }
      };
      const talker = async () => {
        for (let i = 0; attacking; i++) await player.check(`message ${i}`);
      };
      const players = Promise.all([pinger(), pinger(), pinger(), pinger(), talker()]);
      const attack = async () => {
        const lines = endlessLines.map((line) => endlessLine(corvane.adminPort, line, 32 * MIB));
        const puts = Array.from({ length: 100 }, async () => {
          const client = await sendHeaders(corvane.adminPort, 'PUT /api/config HTTP/1.1', `Content-Length: ${MIB - 1}\r\n`);
          await flood(client, 'x', MIB - 2);
          return client;
        });
        const gets = Array.from({ length: 400 }, async () => {
          const client = await sendHeaders(corvane.adminPort, 'GET / HTTP/1.1', 'Content-Length: 1000\r\n');
          client.write('part of it');
          return client;
        });
        const clients = [...(await Promise.all(lines)).map((l) => l.client), ...(await Promise.all([...puts, ...gets]))];
        await withTimeout(Promise.all(clients.map((c) => c.closed)), 'close of every attacking connection', 60_000);
      };
      const { peak } = await watched(corvane.pid, attack);
      attacking = false;
      await players;
      t.diagnostic(`${pings} pings answered during the attack; resident memory ${rssStart} KiB before, ` +
        `${peak.rssKib} at most; open sockets ${before.connections} before, ${peak.connections} at most`);
      assert.ok(pings > 0);
      assert.ok(peak.connections - before.connections <= 256 + 16, `${peak.connections - before.connections} sockets held`);

      player.client.destroy();
      await corvane.idle();
      await corvane.connectionsBackTo(before.connections);
      const rssEnd = rssKib(corvane.pid);
      t.diagnostic(`resident memory ${rssEnd} KiB after the attack`);
      if (!sanitized(corvane.pid)) {
        assert.ok(peak.rssKib - rssStart < RSS_DURING_KIB, `memory grew by ${peak.rssKib - rssStart} KiB`);
        assert.ok(rssEnd - rssStart < RSS_AFTER_KIB, `the attack kept ${rssEnd - rssStart} KiB`);
      }
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
      await echo.close();
    }
  });
});
