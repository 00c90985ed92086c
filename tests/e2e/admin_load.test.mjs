// Admin work beside live relays: a relay's round trips keep their latency while the
// overview of a very large configuration is asked for in a loop.
import assert from 'node:assert/strict';
import os from 'node:os';
import { after, describe, test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { handshake } from './support/handshake.mjs';
import { ADMIN_TOKEN, EchoServer, ServingCorvane, eventually } from './support/faults.mjs';
import { RawClient, refusingAddress, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const LOGIN = 2;
const SERVERS = 50_000;
const MESSAGE = 64;
const SEND_EVERY_MS = 2;
// Far above what a relay's round trip takes on a loaded machine, far below the quarter
// of a second that building one overview of this size takes.
const P99_BOUND_MS = 50;
const MAX_BOUND_MS = 120;

after(() => stopAll());

// One server reached through the relay, and SERVERS - 1 more that refuse every probe,
// probed once (the interval outlasts the test).
async function configuration(echo) {
  const refusing = await refusingAddress();
  const servers = [{ name: 'echo', domains: ['echo.test'], addresses: [echo.address] }];
  for (let i = 1; i < SERVERS; i++) {
    servers.push({ name: `server-${i}`, domains: [`server-${i}.test`], addresses: [refusing] });
  }
  return { handshake_timeout_secs: 30, probe_interval_secs: 3600, servers };
}

// Asks for the overview `count` times, one connection each (so that each is accepted
// anew), on a thread of its own so that receiving the replies never delays the relay's
// measurements; gives the size of the last reply and the status of every one.
function overviewLoop(port, count) {
  const code = `
    const http = require('node:http');
    const { parentPort, workerData } = require('node:worker_threads');
    const once = () => new Promise((resolve, reject) => {
      const req = http.get({ host: '127.0.0.1', port: workerData.port, path: '/api/overview', agent: false,
                             headers: { authorization: 'Bearer ' + workerData.token, connection: 'close' } }, (res) => {
        let size = 0;
        res.on('data', (chunk) => { size += chunk.length; });
        res.on('end', () => resolve({ status: res.statusCode, size }));
        res.on('error', reject);
      });
      req.on('error', reject);
    });
    (async () => {
      const replies = [];
      for (let i = 0; i < workerData.count; i++) replies.push(await once());
      parentPort.postMessage(replies);
    })().catch((err) => parentPort.postMessage({ error: String(err) }));
  `;
  const worker = new Worker(code, { eval: true, workerData: { port, token: ADMIN_TOKEN, count } });
  return new Promise((resolve, reject) => {
    worker.once('message', (replies) => (replies.error ? reject(new Error(replies.error)) : resolve(replies)));
    worker.once('error', reject);
  }).finally(() => worker.terminate());
}

// Sends a MESSAGE-byte message through `client` every SEND_EVERY_MS until `stop`
// settles, without waiting for the echo of the one before, so that a stall delays every
// message sent during it; gives each message's round trip in milliseconds.
async function roundTrips(client, echoedBefore, stop) {
  const sentAt = [];
  const trips = [];
  const onData = () => {
    while (trips.length < sentAt.length && client.received.length >= echoedBefore + (trips.length + 1) * MESSAGE) {
      trips.push(performance.now() - sentAt[trips.length]);
    }
  };
  client.events.on('data', onData);
  const payload = Buffer.alloc(MESSAGE, 'r');
  const timer = setInterval(() => {
    sentAt.push(performance.now());
    client.write(payload);
  }, SEND_EVERY_MS);
  try {
    await stop;
  } finally {
    clearInterval(timer);
  }
  await client.waitForBytes(echoedBefore + sentAt.length * MESSAGE, 'echo of every message');
  onData();
  client.events.off('data', onData);
  return trips;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

describe('admin work beside relays', { timeout: 240_000 }, () => {
  test(`a relay's round trips stay fast while the overview of ${SERVERS} servers is asked for in a loop`, async (t) => {
    const echo = await EchoServer.start();
    const corvane = await ServingCorvane.start(await configuration(echo));
    try {
      // The one probe cycle first, so that the overview holds every health record.
      await eventually(
        () => corvane.corvane.lines.stderr.filter((line) => line.includes('msg="backend down"')).length >= SERVERS - 1,
        'a probe of every refusing server',
        { timeoutMs: 120_000, everyMs: 250 },
      );

      const hello = handshake({ host: 'echo.test', nextState: LOGIN });
      const player = await RawClient.connect(corvane.port);
      player.write(hello);
      await player.waitForBytes(hello.length, 'echo of the handshake');

      // Each request is accepted on a connection of its own, and connections go to the
      // threads in turn: enough of them to meet every thread that might take one.
      const requests = Math.max(8, os.availableParallelism() + 2);
      const overviews = overviewLoop(corvane.adminPort, requests);
      const trips = await roundTrips(player, hello.length, overviews);
      const replies = await withTimeout(overviews, 'the overview loop');
      player.destroy();

      assert.ok(replies.every((r) => r.status === 200), JSON.stringify(replies.slice(0, 3)));
      assert.ok(replies.at(-1).size > 10 * 1024 * 1024, `overview of ${replies.at(-1).size} bytes`);
      const p99 = percentile(trips, 99);
      const max = Math.max(...trips);
      const figures = `${trips.length} round trips: p50 ${percentile(trips, 50).toFixed(2)} ms, p99 ${p99.toFixed(2)} ms, max ${max.toFixed(2)} ms`;
      t.diagnostic(figures);
      assert.ok(p99 < P99_BOUND_MS, figures);
      assert.ok(max < MAX_BOUND_MS, figures);
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
      await echo.close();
    }
  });
});
