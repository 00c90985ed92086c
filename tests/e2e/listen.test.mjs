// The players' port and the process's own limits: no other socket or process can share
// the port, the worker count follows the CPUs the process may use and its open-file
// limit, and a shortage of descriptors is reported at a bounded rate.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { ServingCorvane, descriptors, limitOpenFiles } from './support/faults.mjs';
import { ping } from './support/game.mjs';
import { frame, handshake } from './support/handshake.mjs';
import { haproxyAvailable, haproxyBinary } from './support/haproxy.mjs';
import { LOOPBACK, RawClient, freePort, httpRequest, withTimeout } from './support/net.mjs';
import { Child, stopAll } from './support/process.mjs';

const UNKNOWN_MOTD = 'listen suite: no such server';
const ADMIN_TOKEN = 'listen suite token';
const faultLibrary = process.env.CORVANE_ACCEPT_FAULT_LIBRARY;

after(() => stopAll());

// Corvane with no servers on `port` (by default one of the system's choosing, which
// corvane.playersPort() reads back), run through `prefix` (taskset, prlimit) when given,
// with `config` added to its configuration and `env` to its environment. Gives it at
// once: wait for its log lines.
async function serve(prefix = [], { port, config = {}, env = {} } = {}) {
  const bind = port === undefined ? ANY_PORT : `${LOOPBACK}:${port}`;
  const { corvane, dir } = await startCorvane(
    { bind, unknown_motd: UNKNOWN_MOTD, servers: [], ...config },
    { env, prefix, waitFor: null });
  const cleanup = async () => {
    await corvane.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  return { corvane, cleanup };
}

// The event loops of process `pid`: one per worker plus the main thread's.
function eventLoops(pid) {
  return readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    try {
      return readlinkSync(`/proc/${pid}/fd/${fd}`) === 'anon_inode:[eventpoll]';
    } catch {
      return false;  // closed while listing
    }
  }).length;
}

// Tries to listen on `port` from another process, with or without SO_REUSEPORT; gives
// "listening" or the errno name of the failure.
function bindFromPython(port, reusePort) {
  const script = [
    'import errno, socket, sys',
    's = socket.socket(socket.AF_INET, socket.SOCK_STREAM)',
    'if sys.argv[2] == "1": s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)',
    'try:',
    '    s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16); print("listening")',
    'except OSError as e:',
    '    print(errno.errorcode[e.errno])',
  ].join('\n');
  return execFileSync('python3', ['-c', script, String(port), reusePort ? '1' : '0'], { encoding: 'utf8' }).trim();
}

describe('the players\' port is exclusive', () => {
  test('another socket cannot bind it, with or without SO_REUSEPORT', async () => {
    const { corvane, cleanup } = await serve();
    try {
      const port = await corvane.playersPort();
      for (const reusePort of [true, false]) {
        assert.equal(bindFromPython(port, reusePort), 'EADDRINUSE', `SO_REUSEPORT ${reusePort}`);
      }
    } finally {
      await cleanup();
    }
  });

  test('haproxy on the same port fails to start, and every ping reaches corvane', { skip: !haproxyAvailable }, async () => {
    const { corvane, cleanup } = await serve();
    const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-listen-haproxy-'));
    try {
      const port = await corvane.playersPort();
      const configPath = path.join(dir, 'haproxy.cfg');
      writeFileSync(configPath, [
        'defaults',
        '  mode tcp',
        '  timeout connect 5s',
        '  timeout client 30s',
        '  timeout server 30s',
        'frontend intruder',
        `  bind ${LOOPBACK}:${port}`,
        `  default_backend nowhere`,
        'backend nowhere',
        `  server none ${LOOPBACK}:9`,
        '',
      ].join('\n'));
      const haproxy = new Child('haproxy', haproxyBinary, ['-db', '-f', configPath], { cwd: dir });
      const exit = await haproxy.waitForExit();
      assert.notEqual(exit.code, 0, haproxy.describe());
      assert.match(haproxy.stdout + haproxy.stderr, /cannot bind socket/, haproxy.describe());
      for (let i = 0; i < 100; i++) {
        const status = await ping(port, 'nowhere.example');
        assert.equal(status.description.text ?? status.description, UNKNOWN_MOTD, `ping ${i}`);
      }
    } finally {
      await cleanup();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a burst of connections', () => {
  // The connections wait in the listen queue while the process is stopped, so that the
  // accepting thread finds several turns' worth at once and shares each turn out among
  // the workers.
  test('waiting at once in the listen queue, every one is answered', async () => {
    // Three workers where the machine has the CPUs: several, to share each turn among.
    const { corvane, cleanup } = await serve(['taskset', '-c', `0-${Math.min(2, os.cpus().length - 1)}`]);
    const clients = [];
    try {
      const port = await corvane.playersPort();
      const statusAndPing = Buffer.concat([
        handshake({ host: 'nowhere.example', nextState: 1 }),
        frame(Buffer.from([0x00])),
        frame(Buffer.from([0x01, 1, 2, 3, 4, 5, 6, 7, 8])),
      ]);
      process.kill(corvane.proc.pid, 'SIGSTOP');
      try {
        for (let i = 0; i < 300; i++) {
          const client = await RawClient.connect(port);
          client.write(statusAndPing);
          clients.push(client);
        }
      } finally {
        process.kill(corvane.proc.pid, 'SIGCONT');
      }
      await Promise.all(clients.map(async (client, i) => {
        await client.waitForClose(`the end of answer ${i}`);
        const answer = client.received.toString('latin1');
        assert.ok(answer.includes(UNKNOWN_MOTD), `answer ${i}: ${JSON.stringify(answer)}`);
        assert.ok(answer.endsWith('\x09\x01\x01\x02\x03\x04\x05\x06\x07\x08'), `pong ${i}`);
      }));
    } finally {
      clients.forEach((client) => client.destroy());
      await cleanup();
    }
  });
});

describe('the process fits its limits', () => {
  test('under taskset -c 0 it runs one worker', async () => {
    const { corvane, cleanup } = await serve(['taskset', '-c', '0']);
    try {
      const port = await corvane.playersPort();
      // One worker is two epoll sets: its event loop's and the readiness loop its
      // connections wait on, made as it starts.
      assert.equal(
        eventLoops(corvane.proc.pid),
        4,
        'the main event loop, the configuration file thread and one worker with its readiness loop',
      );
      const status = await ping(port, 'nowhere.example');
      assert.equal(status.description.text ?? status.description, UNKNOWN_MOTD);
    } finally {
      await cleanup();
    }
  });

  // A limit of 64 leaves no room for connections next to one worker; a limit of 100
  // leaves room for a few workers but not one per CPU on a larger machine, also beside
  // the admin server's listener and thread.
  for (const { limit, admin } of [{ limit: 64 }, { limit: 100 }, { limit: 100, admin: true }]) {
    const beside = admin ? ' with the admin server' : '';
    test(`under an open-file limit of ${limit}${beside} it serves or exits 1, never listens without accepting`, async () => {
      const options = admin
        ? { config: { admin_bind: ANY_PORT }, env: { CORVANE_ADMIN_TOKEN: ADMIN_TOKEN } }
        : {};
      const { corvane, cleanup } = await serve(['prlimit', `--nofile=${limit}:${limit}`, '--'], options);
      try {
        const outcome = await corvane.waitForLine((line) => / msg="(corvane listening|open file limit too low)"/.test(line));
        if (outcome.includes('open file limit too low')) {
          const exit = await corvane.waitForExit();
          assert.equal(exit.code, 1, corvane.describe());
          const record = corvane.records().find((r) => r.msg === 'open file limit too low');
          assert.equal(record.level, 'ERROR');
          assert.match(record.attrs.err, new RegExp(`^open file limit ${limit}, at least \\d+ needed$`));
          assert.ok(!corvane.records().some((r) => r.msg === 'corvane listening'), corvane.describe());
          return;
        }
        // Less the main loop, the file thread's and the admin server's.
        const workers = eventLoops(corvane.proc.pid) - (admin ? 3 : 2);
        assert.ok(workers >= 1 && workers <= os.availableParallelism(), `${workers} workers`);
        // What is left must hold the reserve of 64 connections.
        assert.ok(limit - descriptors(corvane.proc.pid).total >= 64, JSON.stringify(descriptors(corvane.proc.pid)));
        const status = await ping(await corvane.playersPort(), 'nowhere.example');
        assert.equal(status.description.text ?? status.description, UNKNOWN_MOTD);
      } finally {
        await cleanup();
      }
    });
  }

  test('out of descriptors, the accept warning goes out at most once a second for the process', async () => {
    const corvane = await ServingCorvane.start({ handshake_timeout_secs: 30, servers: [] });
    const silent = [];
    try {
      // A first connection, so that what one uses is in place before counting, and a
      // sanitizer build has checked the types of each watcher woken for it (the check
      // opens a pipe, which fails out of descriptors, and reports a false fault): its
      // waits for the ping and its lingering close, which ends once the client closes.
      const others = descriptors(corvane.pid).connections;
      await ping(corvane.port, 'nowhere.example');
      await corvane.connectionsBackTo(others);
      const before = descriptors(corvane.pid);
      limitOpenFiles(corvane.pid, before.total + 4);
      // More connections than the limit leaves room for: the rest wait in the backlog,
      // and every accept fails until they go.
      for (let i = 0; i < 40; i++) silent.push(await RawClient.connect(corvane.port));
      const warnings = [];
      let from = 0;
      while (warnings.length < 3) {
        const line = await corvane.corvane.waitForLine(/ msg="accept failed, retrying"/, { from });
        from = corvane.corvane.lines.stderr.indexOf(line, from) + 1;
        warnings.push(Date.parse(corvane.corvane.records().find((r) => r.line === line).time));
      }
      // The logger stamps each record when it is made: a second apart, give or take the
      // clock's resolution.
      assert.ok(warnings[1] - warnings[0] >= 990, `warnings at ${warnings}`);
      assert.ok(warnings[2] - warnings[1] >= 990, `warnings at ${warnings}`);
    } finally {
      for (const client of silent) client.destroy();
      await corvane.stop();
    }
  });
});

// Linux's numbers for the errors accept(2) can report for a connection, and for the
// shortages it reports.
const errno = {
  ENETDOWN: 100, EPROTO: 71, ENOPROTOOPT: 92, EHOSTDOWN: 112, ENONET: 64, EHOSTUNREACH: 113, EOPNOTSUPP: 95,
  ENETUNREACH: 101, ECONNABORTED: 103, ECONNRESET: 104, ENFILE: 23, EMFILE: 24, ENOBUFS: 105, ENOMEM: 12,
};

// Corvane with accept failing with `errors` in turn, one per connection
// (support/native/accept_fault.cpp), on the one port given: the players' `port` or the
// admin API's `adminPort`, known before the start for the library to find. The other
// is left to the system.
function startWithAcceptFaults({ port, adminPort }, errors) {
  const faultPort = port ?? adminPort;
  const asan = process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : '';
  return serve([], {
    port,
    config: { admin_bind: adminPort === undefined ? ANY_PORT : `${LOOPBACK}:${adminPort}` },
    env: {
      CORVANE_ADMIN_TOKEN: ADMIN_TOKEN,
      CORVANE_ACCEPT_FAULT: `${faultPort}:${errors.map((name) => errno[name]).join(',')}`,
      LD_PRELOAD: faultLibrary,
      // The preloaded library comes before a sanitizer's runtime.
      ASAN_OPTIONS: `${asan}verify_asan_link_order=0`,
    },
  });
}

// Makes one connection that the faulty accept takes and closes.
async function spoiltConnection(port) {
  const client = await RawClient.connect(port);
  await withTimeout(client.closed, 'the close of a connection whose accept failed');
}

describe('accept errors', { skip: !faultLibrary }, () => {
  const errors = Object.keys(errno);

  test('the players\' listener accepts again or retries after each error accept(2) reports', async () => {
    const port = await freePort();
    const { corvane, cleanup } = await startWithAcceptFaults({ port }, errors);
    try {
      await corvane.waitForLog('corvane listening');
      for (let i = 0; i < errors.length; i++) await spoiltConnection(port);
      const status = await ping(port, 'nowhere.example');
      assert.equal(status.description.text ?? status.description, UNKNOWN_MOTD);
      assert.ok(!corvane.records().some((r) => r.level === 'ERROR'), corvane.describe());
    } finally {
      await cleanup();
    }
  });

  test('the admin listener does the same', async () => {
    const adminPort = await freePort();
    const { corvane, cleanup } = await startWithAcceptFaults({ adminPort }, errors);
    try {
      await corvane.waitForLog('corvane listening');
      for (let i = 0; i < errors.length; i++) await spoiltConnection(adminPort);
      const headers = { authorization: `Bearer ${ADMIN_TOKEN}`, connection: 'close' };
      const reply = await httpRequest(adminPort, 'GET', '/api/overview', { headers });
      assert.equal(reply.status, 200, reply.body);
      assert.ok(!corvane.records().some((r) => r.level === 'ERROR'), corvane.describe());
    } finally {
      await cleanup();
    }
  });
});
