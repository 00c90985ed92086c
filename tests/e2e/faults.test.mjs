// Corvane under faults from outside: too few descriptors, peers that reset in the middle
// of a relay, thousands of silent clients, a backend that never answers its probe, slow
// and concurrent admin clients. Each case checks that the process keeps serving and
// gives back what the fault took: sockets, relay counts, memory.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { after, describe, test } from 'node:test';

import { handshake } from './support/handshake.mjs';
import { EchoServer, ServingCorvane, descriptors, eventually, limitOpenFiles, replaceFile, rssKib, sanitized } from './support/faults.mjs';
import { LOOPBACK, RawClient, RawServer, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const LOGIN = 2;

after(() => stopAll());

// A player that logs in to `host` through corvane at `port` and sends `payload` after
// the handshake; gives the client once the echoing backend has sent everything back.
async function relayedPlayer(port, host, payload = Buffer.from('after the handshake')) {
  const hello = handshake({ host, nextState: LOGIN });
  const client = await RawClient.connect(port);
  client.write(Buffer.concat([hello, payload]));
  const echoed = await client.waitForBytes(hello.length + payload.length, `echo of the relayed bytes via ${host}`);
  assert.deepEqual(echoed, Buffer.concat([hello, payload]));
  return client;
}

describe('descriptors run out', { timeout: 60_000 }, () => {
  test('connections beyond the open-file limit wait, and new players are served once they close', async () => {
    const echo = await EchoServer.start();
    const corvane = await ServingCorvane.start({
      handshake_timeout_secs: 30,
      servers: [{ name: 'echo', domains: ['echo.test'], addresses: [echo.address] }],
    });
    try {
      // A first relay, so the buffers and pipes a relay uses are in place before counting.
      (await relayedPlayer(corvane.port, 'echo.test')).destroy();
      await corvane.idle();
      const before = descriptors(corvane.pid);
      limitOpenFiles(corvane.pid, before.total + 8);

      const silent = [];
      for (let i = 0; i < 40; i++) silent.push(await RawClient.connect(corvane.port));
      const warning = await corvane.corvane.waitForLog('accept failed, retrying');
      assert.equal(warning.level, 'WARN');
      for (const client of silent) client.destroy();

      const player = await relayedPlayer(corvane.port, 'echo.test');
      player.destroy();
      await corvane.idle();
      await corvane.connectionsBackTo(before.connections);
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
      await echo.close();
    }
  });
});

describe('peers that reset in the middle of a relay', { timeout: 60_000 }, () => {
  test('a backend reset closes the player, and a player reset closes the backend, leaving nothing open', async () => {
    // Echoes the first bytes, then resets the connection.
    const resetting = net.createServer((socket) => {
      socket.on('error', () => {});
      socket.once('data', (chunk) => socket.write(chunk, () => socket.resetAndDestroy()));
    });
    await new Promise((resolve) => resetting.listen(0, LOOPBACK, resolve));
    const echo = await EchoServer.start();
    const corvane = await ServingCorvane.start({
      handshake_timeout_secs: 30,
      servers: [
        { name: 'resetting', domains: ['reset.test'], addresses: [`${LOOPBACK}:${resetting.address().port}`] },
        { name: 'echo', domains: ['echo.test'], addresses: [echo.address] },
      ],
    });
    try {
      (await relayedPlayer(corvane.port, 'echo.test')).destroy();
      await corvane.idle();
      const before = descriptors(corvane.pid);

      const players = [];
      for (let i = 0; i < 20; i++) {
        const player = await RawClient.connect(corvane.port);
        player.write(handshake({ host: 'reset.test', nextState: LOGIN }));
        players.push(player);
      }
      await Promise.all(players.map((p) => p.waitForClose('close after the backend reset')));

      const relayed = [];
      for (let i = 0; i < 20; i++) relayed.push(await relayedPlayer(corvane.port, 'echo.test'));
      assert.ok(echo.sockets.size >= 20);
      for (const player of relayed) player.socket.resetAndDestroy();
      await eventually(() => echo.sockets.size === 0, 'backend connections closed after the player resets');

      const view = await corvane.idle();
      const stats = Object.fromEntries(view.servers.map((s) => [s.name, s.stats]));
      assert.equal(stats.resetting.total, 20);
      assert.equal(stats.echo.total, 21);
      await corvane.connectionsBackTo(before.connections);
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
      await echo.close();
      await new Promise((resolve) => resetting.close(resolve));
    }
  });
});

describe('silent clients', { timeout: 180_000 }, () => {
  test('5,000 clients that send nothing are all closed at the handshake deadline, twice, with no memory kept', async (t) => {
    const corvane = await ServingCorvane.start({ handshake_timeout_secs: 1, servers: [] });
    // Opens 5,000 connections in batches (so the listener's backlog never overflows into
    // connect retries) and waits until corvane has closed every one.
    const wave = async () => {
      const clients = [];
      for (let batch = 0; batch < 10; batch++) {
        clients.push(...(await Promise.all(Array.from({ length: 500 }, () => RawClient.connect(corvane.port)))));
      }
      await withTimeout(Promise.all(clients.map((c) => c.closed)), 'close of all 5,000 silent clients', 60_000);
    };
    try {
      const rssStart = rssKib(corvane.pid);
      await wave();
      await corvane.idle();
      // The allocator keeps the first wave's memory for reuse rather than giving it
      // back; a second wave must fit in it and give back every socket, or connections leak.
      const before = descriptors(corvane.pid);
      const rssWarm = rssKib(corvane.pid);
      await wave();
      await corvane.connectionsBackTo(before.connections);
      const rssEnd = rssKib(corvane.pid);
      t.diagnostic(`resident memory: ${rssStart} KiB at start, ${rssWarm} after one wave, ${rssEnd} after two`);
      const view = await corvane.overview();
      assert.equal(view.totals.total, 10_000);
      assert.equal(view.totals.active, 0);
      if (!sanitized(corvane.pid)) {
        assert.ok(rssWarm - rssStart < 48 * 1024, `the first wave kept ${rssWarm - rssStart} KiB`);
        assert.ok(rssEnd - rssWarm < 3 * 1024, `the second wave added ${rssEnd - rssWarm} KiB`);
      }
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });
});

describe('a backend that never answers its status probe', { timeout: 60_000 }, () => {
  test('is down after the timeout, and every probe connection is closed before the next', async () => {
    const silent = await RawServer.start();
    const corvane = await ServingCorvane.start({
      connect_timeout_secs: 1,
      probe_interval_secs: 1,
      servers: [{ name: 'mute', domains: ['mute.test'], addresses: [`${LOOPBACK}:${silent.port}`] }],
    });
    try {
      const down = await corvane.corvane.waitForLog('backend down', { server: 'mute' });
      assert.equal(down.level, 'WARN');
      // Three more cycles: each probe's connection ends before the next one opens.
      await silent.waitForConnection((_, i) => i >= 3, 'a fourth probe connection');
      await eventually(() => silent.connections.filter((c) => !c.ended).length <= 1, 'at most the current probe open');
      assert.ok(silent.connections.slice(0, 3).every((c) => c.ended));
      const view = await corvane.overview();
      assert.equal(view.servers[0].health.up, false);
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
      await silent.close();
    }
  });
});

describe('admin clients', { timeout: 120_000 }, () => {
  test('a client that sends its headers slowly is cut off', async () => {
    const corvane = await ServingCorvane.start({ servers: [] });
    try {
      const client = await RawClient.connect(corvane.adminPort);
      const request = Buffer.from(`GET /api/overview HTTP/1.1\r\nHost: x\r\n${'X-Slow: header\r\n'.repeat(20)}\r\n`);
      let sent = 0;
      // One byte every 100 ms: the whole request would take over half a minute.
      const trickle = setInterval(() => {
        if (sent < request.length && !client.isClosed) client.write(request.subarray(sent, ++sent));
      }, 100);
      try {
        await client.waitForClose('close of the slow admin client');
      } finally {
        clearInterval(trickle);
      }
      assert.ok(sent < request.length, 'the whole request went out before the close');
      assert.equal(client.received.length, 0);
      assert.equal((await corvane.admin('GET', '/api/config')).status, 200);
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });

  test('PUT storms while the file is edited by hand leave a whole, written configuration in force', async () => {
    const corvane = await ServingCorvane.start({ servers: [] });
    try {
      // The starting file has no unknown_motd; the record in force has the default.
      const written = new Set([undefined, '\u00a7cUnknown server']);
      const record = (motd) => ({ ...corvane.config, unknown_motd: motd });
      const problems = [];
      let storming = true;

      // Reads the file and the record in force while the storm runs.
      const watcher = (async () => {
        while (storming) {
          let fromFile;
          try {
            fromFile = JSON.parse(readFileSync(corvane.configPath, 'utf8'));
          } catch (err) {
            problems.push(`file not a whole configuration: ${err.message}`);
          }
          if (fromFile && !written.has(fromFile.unknown_motd)) problems.push(`file holds ${fromFile.unknown_motd}`);
          const inForce = JSON.parse((await corvane.admin('GET', '/api/config')).body);
          if (!written.has(inForce.unknown_motd)) problems.push(`in force: ${inForce.unknown_motd}`);
        }
      })();

      const putter = async (name) => {
        for (let i = 0; i < 15; i++) {
          const motd = `put ${name} ${i}`;
          written.add(motd);
          const reply = await corvane.admin('PUT', '/api/config', JSON.stringify(record(motd)));
          if (reply.status !== 200) problems.push(`PUT answered ${reply.status}: ${reply.body}`);
        }
      };
      const editor = async () => {
        for (let i = 0; i < 15; i++) {
          const motd = `hand edit ${i}`;
          written.add(motd);
          replaceFile(corvane.configPath, JSON.stringify(record(motd), null, 2));
          // Lets polls land between edits; pacing only, nothing is awaited by it.
          await new Promise((resolve) => setTimeout(resolve, 150));
        }
      };
      await Promise.all([putter('a'), putter('b'), putter('c'), putter('d'), editor()]);
      storming = false;
      await watcher;
      assert.deepEqual(problems, []);

      // Once the watcher has looked at the file again, the file and the record in force agree.
      const inFile = JSON.parse(readFileSync(corvane.configPath, 'utf8')).unknown_motd;
      await eventually(async () => JSON.parse((await corvane.admin('GET', '/api/config')).body).unknown_motd === inFile,
        'the record in force equal to the file');
      assert.equal(corvane.corvane.records().filter((r) => r.level === 'ERROR').length, 0);
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });
});
