// Server-list pings answered from the health cache while the clients do not read: a
// large cached status is sent to every one of them, and what corvane holds for a client
// that has not taken its answer yet must be a small fixed amount, not a copy of the
// status.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import { after, describe, test } from 'node:test';

import { frame, handshake, mcString, varInt } from './support/handshake.mjs';
import { ServingCorvane, rssKib } from './support/faults.mjs';
import { LOOPBACK, RawClient, withTimeout } from './support/net.mjs';
import { WAIT_MS, stopAll } from './support/process.mjs';

const STATUS = 1;
const KIB = 1024;
const CLIENTS = 300;
// What a waiting client may add to corvane's resident memory: its socket, its handler
// and its pong, far below a copy of the status per client.
const GROWTH_PER_CLIENT_KIB = 64;

after(() => stopAll());

// A status text of about 512 KiB, as a server with a large MOTD or many player samples
// sends; within what a probe accepts.
const statusText = JSON.stringify({
  version: { name: '1.21.1', protocol: 767 },
  players: { max: 20, online: 1 },
  description: { text: 'x'.repeat(512 * KIB) },
});
// The status response frame: packet id 0 and the text as a String.
const statusResponse = frame(Buffer.concat([varInt(0), mcString(statusText)]));

const statusRequest = Buffer.from([0x01, 0x00]);
const ping = Buffer.from([0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8]);
// The pong echoes the ping frame byte for byte.
const pong = ping;

// A backend that answers each status query (the probe's handshake and request, sent in
// one go) with statusResponse and then closes; it counts the connections it had.
async function statusBackend() {
  const backend = { connections: 0 };
  backend.server = net.createServer((socket) => {
    backend.connections += 1;
    let received = Buffer.alloc(0);
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      // A one-byte length prefix for the handshake of a loopback address, then 01 00.
      if (received.length >= 1 + received[0] + statusRequest.length) socket.end(statusResponse);
    });
  });
  await new Promise((resolve) => backend.server.listen(0, LOOPBACK, resolve));
  backend.address = `${LOOPBACK}:${backend.server.address().port}`;
  return backend;
}

// Clients in a process of their own that never read: each connects with a small
// receive buffer and a small segment size (so that corvane's socket takes only tens of
// KiB of the answer), sends what `kinds` gives for it and waits. The process prints
// "answered" once every client has answer bytes waiting, looked at but not taken, and
// closes them all when its standard input ends. Node's sockets cannot set the buffer or
// the segment size, Python's can.
function nonReadingClients(port, kinds) {
  const script = `
import json, select, socket, sys
port, kinds = int(sys.argv[1]), json.loads(sys.argv[2])
clients = []
for greeting in kinds:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    s.connect(("127.0.0.1", port))
    s.sendall(bytes.fromhex(greeting))
    clients.append(s)
waiting = select.poll()
for s in clients:
    waiting.register(s, select.POLLIN)
left = len(clients)
while left:
    ready = waiting.poll(${WAIT_MS})
    if not ready:
        sys.exit("only %d of %d clients answered" % (len(clients) - left, len(clients)))
    for fd, _ in ready:
        waiting.unregister(fd)
        left -= 1
for s in clients:
    first = s.recv(1, socket.MSG_PEEK)
    if first != bytes([${statusResponse[0]}]):
        sys.exit("a client got %r instead of the status response" % first)
print("answered", flush=True)
sys.stdin.read()
for s in clients:
    s.close()
`;
  const child = spawn('python3', ['-c', script, String(port), JSON.stringify(kinds.map((b) => b.toString('hex')))], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const answered = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('answered\n')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`the clients' process ended with ${code} before all were answered`)));
  });
  return {
    answered: withTimeout(answered, `answers to ${kinds.length} non-reading clients`, 3 * WAIT_MS),
    async close() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

describe('pings answered from the cache', { timeout: 120_000 }, () => {
  test('clients that do not read their large cached answer cost corvane a small bound each', async (t) => {
    const backend = await statusBackend();
    const corvane = await ServingCorvane.start({
      probe_interval_secs: 3600,
      // No per-address limits: every client comes from 127.0.0.1.
      max_conns_per_ip: 0,
      conn_rate_per_ip: 0,
      servers: [{ name: 'big', domains: ['big.test'], addresses: [backend.address] }],
    });
    const greeting = handshake({ host: 'big.test', nextState: STATUS });
    const burst = Buffer.concat([greeting, statusRequest, ping]);
    let clients;
    try {
      await corvane.corvane.waitForLog('backend up', { server: 'big' });
      // One ping read in full: the answer is the backend's status exactly, then the pong,
      // and the cache answered it.
      const reader = await RawClient.connect(corvane.port);
      reader.write(burst);
      const answer = await reader.waitForBytes(statusResponse.length + pong.length, 'the cached answer');
      assert.ok(answer.equals(Buffer.concat([statusResponse, pong])), 'the cached answer differs from the status sent');
      reader.destroy();
      assert.equal(backend.connections, 1, 'only the probe reached the backend');

      // Half send the request and the ping behind the handshake in one go, half only the
      // request: the answer waits in the socket either way.
      const kinds = Array.from({ length: CLIENTS }, (_, i) => (i % 2 === 0 ? burst : Buffer.concat([greeting, statusRequest])));
      const before = rssKib(corvane.pid);
      clients = nonReadingClients(corvane.port, kinds);
      await clients.answered;
      const during = rssKib(corvane.pid);
      const perClient = (during - before) / CLIENTS;
      t.diagnostic(`resident memory ${before} KiB before, ${during} KiB with ${CLIENTS} waiting clients (${perClient.toFixed(1)} KiB each)`);
      assert.ok(perClient < GROWTH_PER_CLIENT_KIB, `each waiting client grew corvane by ${perClient.toFixed(1)} KiB`);
      assert.equal(backend.connections, 1, 'the waiting clients were answered from the cache');
      await clients.close();
      clients = undefined;
      await corvane.stopCleanly();
    } finally {
      await clients?.close();
      await corvane.stop();
      backend.server.close();
    }
  });
});
