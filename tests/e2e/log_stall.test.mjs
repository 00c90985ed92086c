// Corvane with a standard error that nobody reads: a journal that is busy, a container
// runtime's log pipe that is full, a terminal on pause. The log must not hold up the
// players: past its queue's bound lines are left out and counted.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';

import { parseRecord } from './support/corvane.mjs';
import { EchoServer, ServingCorvane } from './support/faults.mjs';
import { ping } from './support/game.mjs';
import { handshake } from './support/handshake.mjs';
import { RawClient, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const LOGIN = 2;

after(() => stopAll());

// A player relayed to the echoing backend behind `host`, once its first bytes have come back.
async function relayedPlayer(port, host) {
  const hello = handshake({ host, nextState: LOGIN });
  const client = await RawClient.connect(port);
  client.write(hello);
  await client.waitForBytes(hello.length, `echo of the handshake via ${host}`);
  return client;
}

// Sends `bytes` on a relayed player's connection and waits for them to come back.
async function echoes(client, bytes, what) {
  const had = client.received.length;
  client.write(bytes);
  const received = await client.waitForBytes(had + bytes.length, what);
  assert.deepEqual(received.subarray(had), bytes);
}

// `count` logins for typed addresses no server has, `wave` at a time, each waiting for
// corvane's answer and close. With -debug each logs a line of over 1 KiB ("unknown host"
// with the address as typed), so a few thousand are more than the log's queue holds.
async function unknownHostFlood(port, count, wave) {
  for (let start = 0; start < count; start += wave) {
    const clients = await Promise.all(Array.from({ length: Math.min(wave, count - start) }, async (_, i) => {
      const client = await RawClient.connect(port);
      client.write(handshake({ host: `${start + i}.${'a'.repeat(1000)}`, nextState: LOGIN }));
      return client;
    }));
    await withTimeout(Promise.all(clients.map((c) => c.closed)), `answers to logins ${start} to ${start + clients.length - 1}`);
  }
}

describe('a standard error nobody reads', { timeout: 180_000 }, () => {
  test('relays, pings and logins go on while the log drops lines, and the drop is reported once it can write', async (t) => {
    const echo = await EchoServer.start();
    const corvane = await ServingCorvane.start(
      { servers: [{ name: 'echo', domains: ['echo.test'], addresses: [echo.address] }] },
      { args: ['-debug'] });
    try {
      const relayed = await relayedPlayer(corvane.port, 'echo.test');
      await corvane.corvane.waitForLog('connected', { host: 'echo.test' });

      corvane.corvane.holdStderr();
      const flood = 3000;
      await unknownHostFlood(corvane.port, flood, 500);
      await echoes(relayed, Buffer.from('still relayed'), 'echo through the relay opened before the flood');
      const status = await ping(corvane.port, 'nobody.test');
      assert.equal(status.version.name, 'Corvane');
      (await relayedPlayer(corvane.port, 'echo.test')).destroy();

      corvane.corvane.resumeStderr();
      const dropped = await corvane.corvane.waitForLog('log lines dropped');
      assert.equal(dropped.level, 'WARN');
      assert.ok(Number(dropped.attrs.dropped) > 0, dropped.line);
      const records = corvane.corvane.records();
      const unknown = records.filter((r) => r.msg === 'unknown host').length;
      assert.ok(unknown < flood, `all ${unknown} "unknown host" lines written: the queue never filled`);
      // Every "unknown host" line (the flood's and the ping's) was written or counted.
      assert.ok(unknown + Number(dropped.attrs.dropped) >= flood + 1, `${unknown} written, ${dropped.attrs.dropped} dropped`);
      t.diagnostic(`${unknown} "unknown host" lines written, ${dropped.attrs.dropped} lines dropped`);
      // What was left out was whole lines: every line that did arrive is a whole record.
      const torn = corvane.corvane.lines.stderr.filter((line) => !parseRecord(line));
      assert.deepEqual(torn, []);
      relayed.destroy();
      await corvane.stopCleanly();
    } finally {
      corvane.corvane.resumeStderr();
      await corvane.stop();
      await echo.close();
    }
  });
});
