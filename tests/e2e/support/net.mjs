// Loopback sockets for the end-to-end tests: free ports, one HTTP exchange, a raw client
// that records what it receives, and a raw server that records what each connection
// sends.
import { randomInt } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';

import { Child, WAIT_MS } from './process.mjs';

export const LOOPBACK = '127.0.0.1';

// Settles like `promise`, or rejects naming `what` once `timeoutMs` has passed.
export async function withTimeout(promise, what, timeoutMs = WAIT_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${timeoutMs} ms`)), timeoutMs);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Ports this process has handed out. The system may give a port that was just closed
// again at once, and two settings of one test (the players' and the admin port) must
// never share one.
const handedOut = new Set();

// Where freePort looks: a block below the system's ephemeral range, from which the
// kernel never takes a port itself (for a bind to port 0 or a connect). The suites and
// unit tests running alongside bind and connect all the time, and in the ephemeral range
// one of them could take a port between its release here and corvane's bind of it. The
// block stays below 25565, which some suites bind. Null where the range cannot be read
// or leaves no room: ports are then taken from the system as they come.
const quietBlock = (() => {
  try {
    const [low] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    const block = { from: 10_000, to: Math.min(25_000, low) };
    return block.to - block.from >= 1000 ? block : null;
  } catch {
    return null;
  }
})();

// Binds `port` on loopback (0: any) and releases it again; gives the port, or null when
// it was taken.
async function bindAndRelease(port) {
  const server = net.createServer();
  const bound = await new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(port, LOOPBACK, () => resolve(true));
  });
  if (!bound) return null;
  const taken = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  return taken;
}

// A loopback port that was free a moment ago (bound, then released) and that this
// process has not handed out before.
export async function freePort() {
  for (let attempt = 0; attempt < 100; attempt++) {
    const tried = quietBlock ? quietBlock.from + randomInt(quietBlock.to - quietBlock.from) : 0;
    const port = await bindAndRelease(tried);
    if (port !== null && !handedOut.has(port)) {
      handedOut.add(port);
      return port;
    }
  }
  throw new Error('freePort: no free port that was not handed out already');
}

// An address where every connection is refused. Not a port bound and released again:
// the tests running alongside bind ports all the time, and a listener of theirs there
// would accept what was meant to be refused (Node cannot hold a port bound without
// listening on it). Port 1 is privileged, below every port the tests bind (freePort's
// block starts at 10000), and bound by nothing else here; the first call makes sure
// that it refuses.
let refusalChecked;
export async function refusingAddress() {
  refusalChecked ??= new Promise((resolve, reject) => {
    const socket = net.connect(1, LOOPBACK);
    socket.once('connect', () => {
      socket.destroy();
      reject(new Error(`something listens on ${LOOPBACK}:1, which the suites take to refuse connections`));
    });
    socket.once('error', (err) => (err.code === 'ECONNREFUSED' ? resolve() : reject(err)));
  });
  await refusalChecked;
  return `${LOOPBACK}:1`;
}

// An address where a connection attempt is neither accepted nor refused, so that a
// dial waits for its time limit: a listener whose accept queue is full, whose kernel
// drops every further SYN. It lives in a python3 child, since Node accepts every
// connection its listeners get; stopAll ends it with the test file's other children.
export async function droppingAddress() {
  const script = [
    'import socket, sys',
    's = socket.socket(socket.AF_INET, socket.SOCK_STREAM)',
    's.bind(("127.0.0.1", 0))',
    's.listen(0)',
    // A queue of one, filled by a connection nobody accepts.
    'held = socket.create_connection(s.getsockname())',
    'print(s.getsockname()[1], flush=True)',
    'sys.stdin.read()',
  ].join('\n');
  const child = new Child('full listener', 'python3', ['-c', script], { stdin: true });
  const port = await child.waitForLine(/^\d+$/, { stream: 'stdout', what: 'the port of the full listener' });
  return `${LOOPBACK}:${port}`;
}

// One HTTP exchange with node:http on a connection of its own, so that HEAD and any
// method go out as given. Gives { status, headers, body } with the body as text.
export function httpRequest(port, method, urlPath, { headers = {}, body } = {}) {
  const exchange = new Promise((resolve, reject) => {
    const req = http.request({ host: LOOPBACK, port, method, path: urlPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
  return withTimeout(exchange, `reply to ${method} ${urlPath}`);
}

// A plain TCP client that keeps every byte it receives and notes when the peer closes.
export class RawClient {
  static async connect(port) {
    const client = new RawClient(net.connect(port, LOOPBACK));
    await withTimeout(client.connected, `connection to port ${port}`);
    return client;
  }

  constructor(socket) {
    this.socket = socket;
    this.received = Buffer.alloc(0);
    this.isClosed = false;
    this.events = new EventEmitter();
    socket.on('data', (chunk) => {
      this.received = Buffer.concat([this.received, chunk]);
      this.events.emit('data');
    });
    // A reset by the peer counts as a close; the error itself is of no interest here.
    socket.on('error', () => {});
    this.connected = new Promise((resolve, reject) => {
      socket.once('connect', () => {
        // Kept: the socket forgets its address once closed.
        this.localPort = socket.localPort;
        resolve();
      });
      socket.once('error', reject);
    });
    this.closed = new Promise((resolve) => {
      socket.once('close', () => {
        this.isClosed = true;
        resolve();
      });
    });
  }

  write(bytes) {
    this.socket.write(bytes);
  }

  waitForClose(what = 'close from the peer') {
    return withTimeout(this.closed, what);
  }

  // Waits until at least `count` bytes have arrived and gives all received so far.
  waitForBytes(count, what = `${count} bytes`) {
    const arrived = new Promise((resolve, reject) => {
      const check = () => {
        if (this.received.length >= count) {
          done();
          resolve(this.received);
        } else if (this.isClosed) {
          done();
          reject(new Error(`closed after ${this.received.length} of ${count} bytes`));
        }
      };
      const done = () => {
        this.events.off('data', check);
        this.socket.off('close', check);
      };
      this.events.on('data', check);
      this.socket.on('close', check);
      check();
    });
    return withTimeout(arrived, what);
  }

  destroy() {
    this.socket.destroy();
  }
}

// A TCP server on a free loopback port that records, per connection, the bytes it
// received and whether the connection has ended. It never answers.
export class RawServer {
  static async start() {
    const server = new RawServer();
    await new Promise((resolve, reject) => {
      server.server.once('error', reject);
      server.server.listen(0, LOOPBACK, resolve);
    });
    server.port = server.server.address().port;
    return server;
  }

  constructor() {
    this.connections = [];
    this.events = new EventEmitter();
    this.server = net.createServer((socket) => {
      const conn = { socket, received: Buffer.alloc(0), ended: false };
      this.connections.push(conn);
      socket.on('data', (chunk) => {
        conn.received = Buffer.concat([conn.received, chunk]);
        this.events.emit('change');
      });
      socket.on('error', () => {});
      socket.on('close', () => {
        conn.ended = true;
        this.events.emit('change');
      });
    });
  }

  // Gives the first connection that `accepts` (called with { received, ended }) once it does.
  waitForConnection(accepts, what) {
    const found = new Promise((resolve) => {
      const check = () => {
        const conn = this.connections.find(accepts);
        if (conn) {
          this.events.off('change', check);
          resolve(conn);
        }
      };
      this.events.on('change', check);
      check();
    });
    return withTimeout(found, what);
  }

  async close() {
    for (const { socket } of this.connections) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
