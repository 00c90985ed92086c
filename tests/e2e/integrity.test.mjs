// Many relays at once through the real binary, with bulk data both ways: every byte
// must arrive, in order, whatever the mix of directions and slow readers.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { rmSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { handshake } from './support/handshake.mjs';
import { LOOPBACK, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const HOST = 'bulk.example.com';
const RELAYS = 200;
const UPLOAD = 256 * 1024;  // player to backend, per relay
// Backend to player, sent at once on connect. Every 50th player reads slowly and gets far
// more than the sockets' buffers hold, so the proxy's writes to it block many times.
const SLOW_EVERY = 50;
const downloadSize = (id) => (id % SLOW_EVERY === 0 ? 24 * 1024 * 1024 : 256 * 1024);
// Players numbered from RESETTING on, and their backends, break off mid-transfer.
const RESETTING = 100000;

const sha256 = (buffer) => createHash('sha256').update(buffer).digest('hex');

// The backend: skips the handshake frame, then answers every connection with its own
// block of bytes and, once the player's upload is complete, with the upload's digest.
function startBackend() {
  const blocks = new Map();  // connection number -> bytes sent
  const server = net.createServer((socket) => {
    let pending = Buffer.alloc(0);
    let handshakeLength = -1;
    const received = [];
    let receivedBytes = 0;
    let id = -1;
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      if (handshakeLength < 0) {
        if (pending.length < 1) return;
        handshakeLength = 1 + pending[0];  // one-byte length prefix for these handshakes
      }
      if (handshakeLength > 0) {
        if (pending.length < handshakeLength + 4) return;
        id = pending.readUInt32BE(handshakeLength);
        pending = pending.subarray(handshakeLength + 4);
        handshakeLength = 0;
        if (id >= RESETTING) {
          breakingBackend(socket, id);
          return;
        }
        const block = randomBytes(downloadSize(id));
        blocks.set(id, block);
        socket.write(block);
      }
      received.push(pending);
      receivedBytes += pending.length;
      pending = Buffer.alloc(0);
      if (id >= RESETTING) return;  // see breakingBackend
      if (receivedBytes === UPLOAD) socket.write(sha256(Buffer.concat(received)));
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, LOOPBACK, () => resolve({ server, blocks })));
}

// One player: sends its handshake, its number and its upload, reads the backend's block
// (pausing now and then, so the relay meets back-pressure) and the digest of the upload.
function player(port, id, blocks) {
  return new Promise((resolve, reject) => {
    const upload = randomBytes(UPLOAD);
    const expectedDigest = sha256(upload);
    const socket = net.connect(port, LOOPBACK);
    const chunks = [];
    let total = 0;
    const download = downloadSize(id);
    const slow = id % SLOW_EVERY === 0;
    if (slow) {
      socket.pause();
      setTimeout(() => socket.resume(), 300);
    }
    socket.on('connect', () => {
      const number = Buffer.alloc(4);
      number.writeUInt32BE(id);
      socket.write(Buffer.concat([handshake({ host: HOST, nextState: 2 }), number]));
      socket.write(upload);
    });
    socket.on('data', (chunk) => {
      chunks.push(chunk);
      total += chunk.length;
      if (slow && total < download) {
        socket.pause();
        setTimeout(() => socket.resume(), 1);
      }
      if (total === download + expectedDigest.length) {
        const all = Buffer.concat(chunks);
        socket.end();
        resolve({
          blockIntact: all.subarray(0, download).equals(blocks.get(id)),
          uploadDigest: all.subarray(download).toString(),
          expectedDigest,
        });
      }
    });
    socket.on('error', reject);
    socket.on('close', () => reject(new Error(`relay ${id} closed after ${total} bytes`)));
  });
}

// Relays that break mid-transfer, as players and servers do: both ends stream at full
// speed for a random while, then close, some with a reset. A reset, or a close with
// unread bytes, tears the connection down while the proxy is still writing to it.
const CHUNK = Buffer.alloc(64 * 1024, 0x78);

// Writes CHUNK as fast as the socket drains for `millis`, then calls done.
function stream(socket, millis, done) {
  const until = Date.now() + millis;
  const pump = () => {
    while (!socket.destroyed && Date.now() < until) {
      if (!socket.write(CHUNK)) return;  // resumed by 'drain'
    }
    socket.off('drain', pump);
    if (!socket.destroyed) done();
  };
  socket.on('drain', pump);
  pump();
}

function breakingBackend(socket, id) {
  stream(socket, Math.random() * 300, () => (id % 2 === 1 ? socket.resetAndDestroy() : socket.end()));
}

function breakingPlayer(port, id) {
  return new Promise((resolve) => {
    const socket = net.connect(port, LOOPBACK);
    socket.on('connect', () => {
      const number = Buffer.alloc(4);
      number.writeUInt32BE(id);
      socket.write(Buffer.concat([handshake({ host: HOST, nextState: 2 }), number]));
      stream(socket, Math.random() * 400, () => (id % 3 === 0 ? socket.resetAndDestroy() : socket.destroy()));
    });
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', resolve);
  });
}

describe('bulk relays', { timeout: 120_000 }, () => {
  let backend;
  let corvane;
  let port;
  let dir;

  before(async () => {
    backend = await startBackend();
    ({ corvane, port, dir } = await startCorvane({
      bind: ANY_PORT,
      probe_interval_secs: 60,
      servers: [{ name: 'bulk', domains: [HOST], addresses: [`${LOOPBACK}:${backend.server.address().port}`] }],
    }));
  });

  after(async () => {
    await stopAll();
    backend.server.close();
    rmSync(dir, { recursive: true, force: true });
  });

  test(`${RELAYS} concurrent relays deliver every byte both ways`, async () => {
    const results = await withTimeout(
      Promise.all(Array.from({ length: RELAYS }, (_, id) => player(port, id, backend.blocks))),
      `${RELAYS} finished relays`, 60_000);
    for (const [id, r] of results.entries()) {
      assert.ok(r.blockIntact, `relay ${id}: the backend's bytes arrived changed`);
      assert.equal(r.uploadDigest, r.expectedDigest, `relay ${id}: the player's bytes arrived changed`);
    }
    const connected = corvane.records().filter((r) => r.msg === 'connected' && r.attrs.server === 'bulk');
    assert.equal(connected.length, RELAYS);
  });

  test('relays torn down mid-transfer leave the proxy serving', async () => {
    const worker = async (w) => {
      for (let i = 0; i < 12; ++i) await breakingPlayer(port, RESETTING + w * 100 + i);
    };
    await withTimeout(Promise.all(Array.from({ length: 16 }, (_, w) => worker(w))), 'broken relays gone', 60_000);
    const next = await withTimeout(player(port, 1, backend.blocks), 'a relay after the resets', 30_000);
    assert.ok(next.blockIntact);
    assert.equal(next.uploadDigest, next.expectedDigest);
    assert.equal(corvane.exitCode, undefined, 'the proxy exited');
  });
});
