// How connections end: the last bytes sent to a peer reach it with an end of stream
// behind them, never destroyed by a reset, whether the proxy refused the player itself
// or a relay ended while the other peer still had bytes on their way; and a relay ends
// as soon as either peer resets, whichever way its bytes were waiting.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, describe, test } from 'node:test';

import { ServingCorvane, descriptors, eventually } from './support/faults.mjs';
import { frame, handshake, loginDisconnect, mcString, varInt } from './support/handshake.mjs';
import { LOOPBACK, refusingAddress, withTimeout } from './support/net.mjs';
import { WAIT_MS } from './support/process.mjs';
import { stopAll } from './support/process.mjs';

const LOGIN = 2;
const readToEnd = path.join(path.dirname(fileURLToPath(import.meta.url)), 'support', 'read_to_end.py');

// Sends `bytes` to corvane from a plain socket and reads to the end: { end: 'eof' or
// 'reset', received }.
async function exchange(port, bytes) {
  const { stdout } = await promisify(execFile)('python3', [readToEnd, LOOPBACK, String(port), bytes.toString('hex')]);
  const seen = JSON.parse(stdout);
  return { end: seen.end, received: Buffer.from(seen.received, 'hex') };
}

after(() => stopAll());

// A Login Start for `name`, as 1.21.1 sends it: the name and a zero UUID.
function loginStart(name) {
  return frame(Buffer.concat([varInt(0), mcString(name), Buffer.alloc(16)]));
}

// Connects to corvane and sends `bytes` at once (pausing the socket when `paused`);
// gives { socket, received(), ended } where ended resolves with 'end' for an end of
// stream, or the error's code ('ECONNRESET') when the connection was reset.
async function player(port, bytes, { paused = false } = {}) {
  const socket = net.connect({ port, host: LOOPBACK });
  const chunks = [];
  let size = 0;
  const ended = new Promise((resolve) => {
    socket.on('data', (chunk) => {
      chunks.push(chunk);
      size += chunk.length;
    });
    socket.once('end', () => resolve('end'));
    socket.once('error', (err) => resolve(err.code));
  });
  await withTimeout(new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  }), `connection to port ${port}`);
  if (paused) socket.pause();
  socket.write(bytes);
  return { socket, ended, size: () => size, received: () => Buffer.concat(chunks) };
}

// A backend that reads nothing but the handshake of each connection, and hands the
// connections that log in (not corvane's probes) to `onLogin`.
async function silentBackend(onLogin) {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
    let seen = Buffer.alloc(0);
    const onData = (chunk) => {
      seen = Buffer.concat([seen, chunk]);
      // The frame's length is one byte for these short handshakes; the next state is
      // the body's last byte.
      if (seen.length < 1 + seen[0]) return;
      socket.pause();
      socket.off('data', onData);
      if (seen[seen[0]] === LOGIN) onLogin(socket);
    };
    socket.on('data', onData);
  });
  await new Promise((resolve) => server.listen(0, LOOPBACK, resolve));
  return {
    address: `${LOOPBACK}:${server.address().port}`,
    sockets,
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// The send and receive queues, in bytes, of the IPv4 TCP socket from local port `local`
// to remote port `remote`, as the kernel lists them; null when there is none.
function tcpQueues(local, remote) {
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields.length < 5) continue;
    const port = (address) => parseInt(address.split(':')[1], 16);
    if (port(fields[1]) !== local || port(fields[2]) !== remote) continue;
    const [tx, rx] = fields[4].split(':').map((hex) => parseInt(hex, 16));
    return { tx, rx };
  }
  return null;
}

// Writes to `socket` (of this process), a chunk at a time, until some of what it wrote
// stays unread in corvane's socket at the other end: every buffer on the way to a peer
// that reads nothing is full.
async function fillUntilUnread(socket, what) {
  const chunk = pattern(64 << 10);
  for (let written = 0; written < 64 << 20; written += chunk.length) {
    socket.write(chunk);
    // Every byte handed over to corvane's kernel, and corvane's socket drained (room for
    // more) or seen twice in a row with the same bytes unread (the way is full).
    let last = null;
    const unread = await eventually(() => {
      const own = tcpQueues(socket.localPort, socket.remotePort);
      if (socket.writableLength !== 0 || !own || own.tx !== 0) return false;
      const { rx } = tcpQueues(socket.remotePort, socket.localPort);
      const settled = rx === 0 || rx === last;
      last = rx;
      return settled ? { rx } : false;
    }, what, { everyMs: 25 });
    if (unread.rx > 0) return;
  }
  throw new Error(`${what}: nothing stays unread in corvane`);
}

// Resolves with what `read()` gives once two readings `everyMs` apart agree: the state
// it shows has stopped changing.
function settled(read, what, everyMs) {
  let last;
  return eventually(() => {
    const now = read();
    const same = now === last;
    last = now;
    return same ? { now } : false;
  }, what, { everyMs });
}

// Bytes that show a loss or a reordering: position i holds i mod 251.
function pattern(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = i % 251;
  return bytes;
}

describe('an answer of the proxy itself', { timeout: 60_000 }, () => {
  test('reaches the player with an end of stream, though the login behind the handshake is unread', async () => {
    const offline = await refusingAddress();
    const corvane = await ServingCorvane.start({
      max_conns_per_ip: 0,
      conn_rate_per_ip: 0,
      unknown_motd: 'no such server here',
      servers: [{ name: 'gone', domains: ['gone.test'], addresses: [offline], offline_motd: 'gone for now' }],
    });
    try {
      const cases = [
        { name: 'unknown host', host: 'nowhere.test', message: 'no such server here' },
        { name: 'no backend answers', host: 'gone.test', message: 'gone for now' },
      ];
      for (const c of cases) {
        const hello = Buffer.concat([handshake({ host: c.host, nextState: LOGIN }), loginStart('Steve')]);
        const seen = await Promise.all(Array.from({ length: 20 }, () => exchange(corvane.port, hello)));
        for (const { end, received } of seen) {
          assert.equal(end, 'eof', c.name);
          assert.deepEqual(received, loginDisconnect(c.message), c.name);
        }
      }
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });
});

// Runs `body` against a corvane that relays bulk.test to `backend`, with `settings` added
// to its configuration; afterwards no relay may be left, and corvane must stop cleanly.
async function withBulkRelay(backend, body, settings = {}) {
  const corvane = await ServingCorvane.start({
    ...settings,
    servers: [{ name: 'bulk', domains: ['bulk.test'], addresses: [backend.address] }],
  });
  try {
    await body(corvane);
    await corvane.idle();
    await corvane.stopCleanly();
  } finally {
    await corvane.stop();
    await backend.close();
  }
}

describe('a relay that ends', { timeout: 90_000 }, () => {
  test("delivers the backend's last bytes to a player whose own bytes wait unread", async () => {
    const stream = pattern(8 << 20);
    // The backend reads nothing of the player's; told to, it sends its stream and ends
    // its side.
    let connected;
    const backendSocket = new Promise((resolve) => (connected = resolve));
    const backend = await silentBackend(connected);
    await withBulkRelay(backend, async (corvane) => {
      const hello = handshake({ host: 'bulk.test', nextState: LOGIN });
      const p = await player(corvane.port, hello);
      await fillUntilUnread(p.socket, "the player's bytes waiting in corvane");
      (await backendSocket).end(stream);
      assert.equal(await withTimeout(p.ended, 'the end of the relayed stream', 30_000), 'end');
      assert.equal(p.size(), stream.length, 'bytes the player received');
      assert.ok(p.received().equals(stream), 'bytes lost or reordered');
      p.socket.destroy();
    });
  });

  test("delivers the player's last bytes to a backend whose own bytes wait unread", async () => {
    const stream = pattern(8 << 20);
    let atBackend = 0;
    let backendEnd;
    const backendEnded = new Promise((resolve) => (backendEnd = resolve));
    let connected;
    const backendSocket = new Promise((resolve) => (connected = resolve));
    const backend = await silentBackend((socket) => {
      const chunks = [];
      socket.on('data', (chunk) => {
        chunks.push(chunk);
        atBackend += chunk.length;
      });
      socket.once('end', () => backendEnd({ how: 'end', bytes: Buffer.concat(chunks) }));
      socket.once('error', (err) => backendEnd({ how: err.code, bytes: Buffer.concat(chunks) }));
      connected(socket);
    });
    await withBulkRelay(backend, async (corvane) => {
      const hello = handshake({ host: 'bulk.test', nextState: LOGIN });
      const p = await player(corvane.port, hello, { paused: true });
      // Bytes for the player, who reads none of them, until some wait in corvane.
      const socket = await backendSocket;
      await fillUntilUnread(socket, "the backend's bytes waiting in corvane");
      socket.resume();
      p.socket.end(stream);
      const seen = await withTimeout(backendEnded, 'the end of the stream at the backend', 30_000);
      assert.equal(seen.how, 'end');
      assert.equal(atBackend, stream.length, 'bytes the backend received after the handshake');
      assert.ok(seen.bytes.equals(stream), 'bytes lost or reordered');
      p.socket.destroy();
    });
  });

  test('ends at a reset of either peer while the other is silent and the bytes wait for room', async () => {
    // Each case fills the way towards a peer that reads nothing, so that one direction
    // waits for room and the other for bytes from that same silent peer; then the other
    // peer resets.
    const cases = [
      { name: 'the player resets', resets: 'player' },
      { name: 'the backend resets', resets: 'backend' },
    ];
    for (const c of cases) {
      const connections = [];
      const backend = await silentBackend((socket) => {
        connections.push(socket);
        if (c.resets === 'backend') socket.write(pattern(4 << 20));
      });
      await withBulkRelay(backend, async (corvane) => {
        const hello = handshake({ host: 'bulk.test', nextState: LOGIN });
        const players = [];
        for (let i = 0; i < 20; i++) {
          const filler = c.resets === 'player' ? pattern(4 << 20) : Buffer.alloc(0);
          players.push(await player(corvane.port, Buffer.concat([hello, filler]), { paused: true }));
        }
        await eventually(async () => (await corvane.overview()).totals.active === 20, `20 relays (${c.name})`);
        // The filling peers' sockets take no more: every buffer on the way is full.
        const fillers = c.resets === 'player' ? players.map((p) => p.socket) : connections;
        await settled(() => fillers.reduce((sum, s) => sum + s.bytesWritten - s.writableLength, 0),
          `the way filled (${c.name})`, 250);
        for (const s of fillers) s.resetAndDestroy();
        await corvane.idle();
        for (const p of players) p.socket.destroy();
      }, { max_conns_per_ip: 0, conn_rate_per_ip: 0 });
    }
  });
});

// Players in a process of their own who stop reading: each logs in with a small receive
// buffer and segment size (which Node's sockets cannot set, Python's can), and the
// process prints "stalled" once every one has bytes waiting, unread. Told "read" on its
// standard input, it reads `expected` bytes on each and prints "read".
function stalledPlayers(port, hello, count, expected) {
  const script = `
import select, socket, sys
port, hello, count, expected = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
players = []
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    s.connect(("127.0.0.1", port))
    s.sendall(hello)
    players.append(s)
waiting = select.poll()
for s in players:
    waiting.register(s, select.POLLIN)
left = count
while left:
    ready = waiting.poll(${WAIT_MS})
    if not ready:
        sys.exit("only %d of %d players got bytes" % (count - left, count))
    for fd, _ in ready:
        waiting.unregister(fd)
        left -= 1
print("stalled", flush=True)
sys.stdin.readline()
for s in players:
    got = 0
    while got < expected:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("a player's stream ended after %d of %d bytes" % (got, expected))
        got += len(chunk)
print("read", flush=True)
sys.stdin.read()
`;
  const child = spawn('python3', ['-c', script, String(port), hello.toString('hex'), String(count), String(expected)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '';
  const said = (word) => withTimeout(new Promise((resolve, reject) => {
    const check = () => out.includes(`${word}\n`) && resolve();
    child.stdout.on('data', (chunk) => {
      out += chunk;
      check();
    });
    child.once('exit', (code) => reject(new Error(`the players' process ended with ${code} before "${word}"`)));
    check();
  }), `"${word}" from ${count} players`, 6 * WAIT_MS);
  return {
    stalled: said('stalled'),
    read() {
      child.stdin.write('read\n');
      return said('read');
    },
    async close() {
      child.stdin.end();
      if (child.exitCode === null) await new Promise((resolve) => child.once('exit', resolve));
    },
  };
}

describe('players who stop reading', { timeout: 120_000 }, () => {
  test('hold only a share of the pipes, and get every byte once they read again', async (t) => {
    const count = 650;  // more than the pipes the relays may hold in all
    const size = 192 << 10;
    const backend = await silentBackend((socket) => socket.write(pattern(size)));
    await withBulkRelay(backend, async (corvane) => {
      const before = descriptors(corvane.pid).pipes;
      const players = stalledPlayers(corvane.port, handshake({ host: 'bulk.test', nextState: LOGIN }), count, size);
      try {
        await players.stalled;
        // The relays' turns are over once the pipes stay as they are.
        const pipes = await settled(() => (descriptors(corvane.pid).pipes - before) / 2, 'the pipes settled', 200);
        t.diagnostic(`${pipes.now} pipes held for ${count} players who stopped reading`);
        assert.ok(pipes.now <= 512, `${pipes.now} pipes held for ${count} players who stopped reading`);
        await players.read();
      } finally {
        await players.close();
      }
    }, { max_conns_per_ip: 0, conn_rate_per_ip: 0 });
  });
});
