// Operating the process: checking a configuration before it goes live, reloading on
// SIGHUP, and draining the relays at a stop request when a grace is configured.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, describe, test } from 'node:test';

import { ANY_PORT, runCorvane, startCorvane } from './support/corvane.mjs';
import { EchoServer, eventually, holdsConnectionFrom, replaceFile } from './support/faults.mjs';
import { handshake } from './support/handshake.mjs';
import { LOOPBACK, RawClient, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const posix = process.platform !== 'win32';
const dirs = [];
afterEach(stopAll);
after(() => {
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

function freshDir(files = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-lifecycle-'));
  dirs.push(dir);
  for (const [name, content] of Object.entries(files)) writeFileSync(path.join(dir, name), content);
  return dir;
}

const TIME = String.raw`time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d)`;
const SERVER = { name: 'lobby', domains: ['play.example.com'], addresses: ['127.0.0.1:25565'] };

describe('-check', () => {
  const cases = [
    {
      name: 'a valid configuration, the env file taken in first',
      files: { '.env': 'CORVANE_CONFIG=custom.json\n', 'custom.json': JSON.stringify({ bind: ':25565', admin_bind: '127.0.0.1:8080', servers: [SERVER] }) },
      status: 0,
      stdout: 'configuration ok: servers=1\n',
    },
    {
      name: 'a missing file is not created',
      files: {},
      status: 1,
      line: new RegExp(`^${TIME} level=ERROR msg="loading config" err=".*corvane\\.json.*"$`),
    },
    {
      name: 'a validation error is the start-up error',
      files: { 'corvane.json': JSON.stringify({ trusted_proxies: ['lb.example.com'] }) },
      status: 1,
      line: new RegExp(`^${TIME} level=ERROR msg="loading config" err="corvane\\.json: trusted_proxies entry \\\\"lb\\.example\\.com\\\\" is not an address or address range"$`),
    },
    {
      name: 'a bind that is not host:port',
      files: { 'corvane.json': JSON.stringify({ bind: '127.0.0.1' }) },
      status: 1,
      line: new RegExp(`^${TIME} level=ERROR msg="checking config" err="listen tcp 127\\.0\\.0\\.1: address 127\\.0\\.0\\.1: missing port in address"$`),
    },
    {
      name: 'an admin_bind with a port that is not a number',
      files: { 'corvane.json': JSON.stringify({ admin_bind: ':http' }) },
      status: 1,
      line: new RegExp(`^${TIME} level=ERROR msg="checking config" err="listen tcp :http: unknown port http"$`),
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const dir = freshDir(c.files);
      const before = readdirSync(dir).sort();
      const corvane = await runCorvane(['-check'], { cwd: dir });
      assert.equal(corvane.exitCode, c.status, corvane.describe());
      assert.equal(corvane.stdout, c.stdout ?? '');
      if (c.line) {
        assert.equal(corvane.lines.stderr.length, 1, corvane.stderr);
        assert.match(corvane.lines.stderr[0], c.line);
      } else {
        assert.equal(corvane.stderr, '');
      }
      assert.deepEqual(readdirSync(dir).sort(), before, 'no file written');
    });
  }

  test('warns about domains two servers claim or that hold a port, and still passes', async () => {
    const server = (name, domains) => ({ name, domains, addresses: ['127.0.0.1:25565'] });
    const warn = (rest) => new RegExp(`^${TIME} level=WARN ${rest}$`);
    const cases = [
      {
        name: 'a name written two ways, and a domain with a port',
        servers: [
          server('lobby', ['Play.Example.com.', 'hub.example.com']),
          server('survival', ['play.example.com', 'mc.example.com:25565']),
        ],
        lines: [
          warn('msg="domain claimed twice" domain=play\\.example\\.com servers=lobby,survival'),
          warn('msg="domain holds a port" domain=mc\\.example\\.com:25565 server=survival'),
        ],
      },
      {
        name: 'wildcards compared in the same form; a server repeating its own name is no clash',
        servers: [
          server('lobby', ['*.Example.com', '*.example.com.']),
          server('survival', ['*.example.com', 'example.com']),
        ],
        lines: [warn('msg="domain claimed twice" domain=\\*\\.example\\.com servers=lobby,survival')],
      },
      {
        name: 'distinct names, an IPv6 literal and an empty port are left alone',
        servers: [
          server('lobby', ['play.example.com', '*.play.example.com', '::1']),
          server('survival', ['survival.example.com', 'example.com:']),
        ],
        lines: [],
      },
    ];
    for (const c of cases) {
      const dir = freshDir({ 'corvane.json': JSON.stringify({ servers: c.servers }) });
      const corvane = await runCorvane(['-check'], { cwd: dir });
      assert.equal(corvane.exitCode, 0, `${c.name}: ${corvane.describe()}`);
      assert.equal(corvane.stdout, `configuration ok: servers=${c.servers.length}\n`, c.name);
      assert.equal(corvane.lines.stderr.length, c.lines.length, `${c.name}: ${corvane.stderr}`);
      c.lines.forEach((line, i) => assert.match(corvane.lines.stderr[i], line, c.name));
    }
  });

  test('binds nothing: a bind already in use passes', async () => {
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, LOOPBACK, resolve));
    try {
      const dir = freshDir({ 'corvane.json': JSON.stringify({ bind: `${LOOPBACK}:${holder.address().port}` }) });
      const corvane = await runCorvane(['-check'], { cwd: dir });
      assert.equal(corvane.exitCode, 0, corvane.describe());
      assert.equal(corvane.stdout, 'configuration ok: servers=0\n');
    } finally {
      holder.close();
    }
  });
});

// Corvane with -debug on `config` (bind filled in), in a fresh directory.
async function serve(config) {
  const full = { ...config, bind: ANY_PORT };
  const { corvane, port, configPath } = await startCorvane(full, { dir: freshDir(), args: ['-debug'] });
  return { corvane, port, configPath, full };
}

describe('SIGHUP', { skip: !posix && 'no SIGHUP on Windows' }, () => {
  test('re-reads the file, says what it found each time, and never ends the process', async () => {
    const { corvane, configPath, full } = await serve({ servers: [] });
    // One hang-up at a time (signals sent together may arrive as one), each answered by
    // its own line.
    const hangUp = async (msg, attrs = {}) => {
      const from = corvane.lines.stderr.length;
      corvane.signalIfRunning('SIGHUP');
      return corvane.waitForLog(msg, attrs, { from });
    };
    await hangUp('config unchanged');
    await hangUp('config unchanged');
    // A content that does not load is reported at every hang-up, not only the first.
    replaceFile(configPath, '{"bindx": 1}');
    await hangUp('config reload rejected, keeping previous config');
    await hangUp('config reload rejected, keeping previous config');
    replaceFile(configPath, JSON.stringify({ ...full, servers: [SERVER] }));
    const reloaded = corvane.lines.stderr.length;
    corvane.signalIfRunning('SIGHUP');
    // The watcher's poll may take the good file first; then the hang-up finds it unchanged.
    await corvane.waitForLog('config reloaded', { servers: 1 }, { from: reloaded });
    assert.equal(corvane.exitCode, undefined, 'still running');
    assert.deepEqual(await corvane.stop('SIGTERM'), { code: 0, signal: null });
  });
});

// A relay of a raw player through corvane to the echo server.
async function relayThrough(port) {
  const client = await RawClient.connect(port);
  client.write(handshake({ host: 'play.example.com', nextState: 2 }));
  client.write('before the stop');
  await client.waitForBytes(Buffer.byteLength('before the stop'));
  return client;
}

function refused(port) {
  return withTimeout(new Promise((resolve) => {
    const socket = net.connect(port, LOOPBACK);
    socket.once('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('error', (err) => resolve(err.code === 'ECONNREFUSED'));
  }), 'a connection attempt');
}

describe('graceful drain', () => {
  let echo;
  after(() => echo?.close());

  async function draining() {
    echo ??= await EchoServer.start();
    const served = await serve({ shutdown_grace_secs: 60, servers: [{ ...SERVER, addresses: [echo.address] }] });
    const client = await relayThrough(served.port);
    const from = served.corvane.lines.stderr.length;
    served.corvane.signalIfRunning('SIGTERM');
    const record = await served.corvane.waitForLog('draining', {}, { from });
    assert.equal(record.level, 'INFO');
    assert.deepEqual(record.attrs, { active: '1', grace: '60' });
    return { ...served, client };
  }

  test('the listener closes at once while a relay keeps moving bytes and ends cleanly', async () => {
    const { corvane, port, client } = await draining();
    assert.equal(await refused(port), true, 'a new connection is refused');
    client.received = Buffer.alloc(0);
    client.write('after the stop');
    await client.waitForBytes(Buffer.byteLength('after the stop'));
    assert.equal(client.received.toString(), 'after the stop');
    assert.equal(corvane.exitCode, undefined, 'still running while the relay is');

    client.destroy();
    assert.deepEqual(await corvane.waitForExit(), { code: 0, signal: null });
    const messages = corvane.records().map((r) => r.msg);
    assert.ok(messages.indexOf('draining') < messages.indexOf('shutting down'), corvane.describe());
  });

  test('a player accepted before the stop who sends its handshake after it is still relayed', { skip: process.platform !== 'linux' && 'looks in /proc' }, async () => {
    echo ??= await EchoServer.start();
    const { corvane, port } = await serve({ shutdown_grace_secs: 60, servers: [{ ...SERVER, addresses: [echo.address] }] });
    const hello = handshake({ host: 'play.example.com', nextState: 2 });
    const client = await RawClient.connect(port);
    client.write(hello.subarray(0, 3));
    await eventually(() => holdsConnectionFrom(corvane.proc.pid, client.localPort), 'the player accepted');

    const from = corvane.lines.stderr.length;
    corvane.signalIfRunning('SIGTERM');
    const record = await corvane.waitForLog('draining', {}, { from });
    assert.deepEqual(record.attrs, { active: '0', grace: '60' }, 'active counts relays only');
    client.write(hello.subarray(3));
    client.write('after the stop');
    // The echo backend sends back the handshake replayed to it, then the bytes after it.
    const relayed = Buffer.concat([hello, Buffer.from('after the stop')]);
    assert.deepEqual(await client.waitForBytes(relayed.length), relayed);
    assert.equal(corvane.exitCode, undefined, 'still running while the relay is');

    client.destroy();
    assert.deepEqual(await corvane.waitForExit(), { code: 0, signal: null });
  });

  test('a second stop request ends at once', async () => {
    const { corvane, client } = await draining();
    corvane.signalIfRunning('SIGINT');
    assert.deepEqual(await corvane.waitForExit(), { code: 0, signal: null });
    assert.ok(corvane.records().some((r) => r.msg === 'shutting down'));
    await client.waitForClose('the relay ended with the process');
  });

  test('without a grace the stop ends every relay at once, as before', async () => {
    echo ??= await EchoServer.start();
    const { corvane, port } = await serve({ servers: [{ ...SERVER, addresses: [echo.address] }] });
    const client = await relayThrough(port);
    assert.deepEqual(await corvane.stop('SIGTERM'), { code: 0, signal: null });
    await client.waitForClose('the relay ended with the process');
    assert.ok(!corvane.records().some((r) => r.msg === 'draining'));
  });
});
