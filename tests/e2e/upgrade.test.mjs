// Upgrades in place on SIGUSR2 and listening sockets passed at start. An upgrade runs
// the program's file as it is at the time (the test starts a copy and renames a new
// file over it, a script that marks its environment and runs the build under test), on
// the same sockets: players connecting all along are never refused or reset, relays in
// the old process go on until they end, and the old process then exits 0. Sockets
// passed by systemd's convention come from systemd-socket-activate.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, describe, test } from 'node:test';

import { ANY_PORT, corvaneBinary, startCorvane } from './support/corvane.mjs';
import { ADMIN_TOKEN, EchoServer, eventually, holdsConnectionFrom, replaceFile } from './support/faults.mjs';
import { GameServer, endAllClients, login, ping } from './support/game.mjs';
import { handshake } from './support/handshake.mjs';
import { LOOPBACK, RawClient, freePort, httpRequest, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const linux = process.platform === 'linux';
const dirs = [];
// The successors an upgrade started: no children of the test, but their end closes the
// standard streams they share with the process they replaced.
const successors = [];
afterEach(async () => {
  endAllClients();
  for (const pid of successors.splice(0)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  await stopAll();
});
after(() => {
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

function freshDir() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-upgrade-'));
  dirs.push(dir);
  return dir;
}

const MARK = 'CORVANE_TEST_BUILD';

// A copy of the program in dir, started from there; replaceProgram puts a script in its
// place that runs the build under test with MARK=new in its environment.
function programIn(dir) {
  const program = path.join(dir, 'corvane');
  copyFileSync(corvaneBinary, program);
  chmodSync(program, 0o755);
  const replaceProgram = (script = `exec env ${MARK}=new "${corvaneBinary}" "$@"`) => {
    const next = `${program}.new`;
    writeFileSync(next, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
    renameSync(next, program);
  };
  return { program, replaceProgram };
}

// The message of the day of a status answer, as text.
const motd = (status) => status.description.text ?? status.description;

// Whether process pid was started with MARK=new.
function markedNew(pid) {
  return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`${MARK}=new`);
}

// Resolves with the exit of corvane's own process: the pipes of its standard streams,
// which its successor shares, stay open after it.
function exitOf(corvane) {
  if (corvane.proc.exitCode !== null || corvane.proc.signalCode !== null) {
    return Promise.resolve({ code: corvane.proc.exitCode, signal: corvane.proc.signalCode });
  }
  return new Promise((resolve) => corvane.proc.once('exit', (code, signal) => resolve({ code, signal })));
}

// The successor's pid, from the old process's record of the hand-over.
async function handedOverTo(corvane, from) {
  const record = await corvane.waitForLog('upgrade ready, handing over', {}, { from, timeoutMs: 40_000 });
  const pid = Number(record.attrs.pid);
  successors.push(pid);
  return pid;
}

// A relay of a raw player through corvane to the echo server, checked once.
async function relay(port, text = 'hello') {
  const client = await RawClient.connect(port);
  const hello = handshake({ host: 'echo.example.com', nextState: 2 });
  client.write(hello);
  // The echo server sends back the handshake replayed to it first.
  await client.waitForBytes(hello.length, 'the handshake echoed');
  await echoes(client, text);
  return client;
}

// Whether the relay sends back what is written on it.
async function echoes(client, text) {
  const before = client.received.length;
  client.write(text);
  const got = await client.waitForBytes(before + Buffer.byteLength(text), `echo of ${text}`);
  assert.equal(got.subarray(before).toString(), text);
}

// Players coming and going until stopped: server-list pings and logins with the game's
// own client, and short raw relays through the echo server. Every failure is kept.
function playersComing(port, { loops = 4 } = {}) {
  const failures = [];
  let cycles = 0;
  let running = true;
  const cycle = async (loop, n) => {
    switch (n % 3) {
      case 0: {
        const status = await ping(port, 'play.example.com');
        assert.equal(motd(status), 'Lobby of the upgrade suite');
        break;
      }
      case 1: {
        const outcome = await login(port, 'play.example.com', `p${loop}x${n}`);
        assert.ok(outcome.joined, JSON.stringify(outcome));
        outcome.joined.end();
        break;
      }
      default: {
        const client = await relay(port, `cycle ${loop}.${n}`);
        client.destroy();
      }
    }
  };
  const runLoop = async (loop) => {
    for (let n = loop; running; n += 1) {
      try {
        await cycle(loop, n);
        cycles += 1;
      } catch (err) {
        failures.push(`${n % 3 === 0 ? 'ping' : n % 3 === 1 ? 'login' : 'relay'}: ${err.message}`);
      }
    }
  };
  const done = Promise.all(Array.from({ length: loops }, (_, loop) => runLoop(loop)));
  return {
    failures,
    get cycles() {
      return cycles;
    },
    // Waits until `count` more cycles have completed.
    more(count) {
      const target = cycles + count;
      return eventually(() => cycles >= target || failures.length > 0, `${count} more connection cycles`, { timeoutMs: 30_000 });
    },
    async stop() {
      running = false;
      await done;
    },
  };
}

// An admin request on a raw connection, its headers sent in two parts; gives the reply
// once the second part is sent.
async function splitRequest(port, urlPath) {
  const client = await RawClient.connect(port);
  client.write(`GET ${urlPath} HTTP/1.1\r\nHost: corvane\r\n`);
  return {
    client,
    async finish() {
      client.write('\r\n');
      await client.waitForClose('the reply and the close');
      return client.received.toString();
    },
  };
}

describe('upgrade on SIGUSR2', { skip: !linux && 'needs SIGUSR2 and /proc', timeout: 180_000 }, () => {
  let echo;
  let lobby;
  after(() => {
    echo?.close();
    lobby?.close();
  });

  async function serve(dir, program, extra = {}) {
    echo ??= await EchoServer.start();
    lobby ??= await GameServer.start({ motd: 'Lobby of the upgrade suite' });
    const config = {
      bind: ANY_PORT,
      admin_bind: ANY_PORT,
      probe_interval_secs: 1,
      shutdown_grace_secs: 60,
      servers: [
        { name: 'lobby', domains: ['play.example.com'], addresses: [lobby.address] },
        { name: 'echo', domains: ['echo.example.com'], addresses: [echo.address] },
      ],
      ...extra,
    };
    return startCorvane(config, { dir, binary: program, envFile: `CORVANE_ADMIN_TOKEN=${ADMIN_TOKEN}\n` });
  }

  const admin = (port, urlPath) => httpRequest(port, 'GET', urlPath, { headers: { authorization: `Bearer ${ADMIN_TOKEN}` } });

  test('players are never refused or reset, live relays keep echoing, the new build serves both ports', async () => {
    const dir = freshDir();
    const { program, replaceProgram } = programIn(dir);
    const { corvane, port, adminPort } = await serve(dir, program);
    const oldExit = exitOf(corvane);
    const live = await Promise.all([1, 2, 3].map((i) => relay(port, `live ${i}`)));
    const players = playersComing(port);
    await players.more(6);

    // A request on the admin port whose headers are not all in when the hand-over comes.
    const pending = await splitRequest(adminPort, '/readyz');
    await eventually(() => holdsConnectionFrom(corvane.proc.pid, pending.client.localPort), 'the admin connection accepted');
    replaceProgram();
    const from = corvane.lines.stderr.length;
    corvane.signalIfRunning('SIGUSR2');
    const successor = await handedOverTo(corvane, from);
    // The request in progress is answered by the old process, as draining, and its
    // connection ends there.
    const reply = await pending.finish();
    assert.match(reply, /^HTTP\/1\.1 503 /);
    assert.match(reply, /\r\n\r\ndraining\n$/);
    assert.ok(markedNew(successor), 'the file renamed over the program is the one that runs');
    assert.equal(readFileSync(`/proc/${successor}/environ`, 'utf8').includes('CORVANE_ADMIN_TOKEN='), false,
      'the environment the process started with, before the env file');
    for (const client of live) {
      assert.equal(holdsConnectionFrom(successor, client.localPort), false, 'the old relays stay with the old process');
    }

    // The old process drains: its relays echo on.
    for (const [i, client] of live.entries()) await echoes(client, `after the hand-over ${i}`);
    assert.equal((await admin(adminPort, '/readyz')).status, 200, 'a new admin connection reaches the new process');
    await players.more(6);
    assert.equal(corvane.proc.exitCode, null, 'the old process runs while its relays do');

    for (const client of live) client.destroy();
    assert.deepEqual(await withTimeout(oldExit, 'the old process to exit'), { code: 0, signal: null });
    await players.more(6);
    await players.stop();
    assert.deepEqual(players.failures, [], `${players.cycles} cycles`);

    // Both ports are the new process's now.
    const overview = await admin(adminPort, '/api/overview');
    assert.equal(overview.status, 200, overview.body);
    const after = await relay(port, 'to the new process');
    await eventually(() => holdsConnectionFrom(successor, after.localPort), 'the relay in the new process');
    after.destroy();

    const records = corvane.records().slice(from);
    assert.equal(records.filter((r) => r.msg === 'corvane listening').length, 1, 'the new process listens once');
    // The echo server is no game server, so only its probe may complain.
    const complaints = records.filter((r) => r.level === 'ERROR' || (r.level === 'WARN' && r.msg !== 'backend down'));
    assert.deepEqual(complaints.map((r) => r.line), []);
  });

  test('a new process that cannot load its configuration leaves the old one serving', async () => {
    const dir = freshDir();
    const { program } = programIn(dir);
    const { corvane, port, adminPort, configPath } = await serve(dir, program);
    const client = await relay(port, 'before');
    replaceFile(configPath, '{"servers": [');
    const from = corvane.lines.stderr.length;
    corvane.signalIfRunning('SIGUSR2');
    const failed = await corvane.waitForLog('upgrade failed', {}, { from });
    assert.equal(failed.level, 'ERROR');
    assert.match(failed.attrs.err, /exited with status 1/);
    assert.ok(corvane.records().slice(from).some((r) => r.msg === 'loading config'), 'the new process says why');

    await echoes(client, 'after');
    const status = await ping(port, 'play.example.com');
    assert.equal(motd(status), 'Lobby of the upgrade suite');
    assert.equal((await admin(adminPort, '/readyz')).status, 200);
    client.destroy();
    assert.deepEqual(await corvane.stop(), { code: 0, signal: null });
  });

  // corvane serving, with an upgrade under way whose new process waits at a gate (a
  // FIFO) until the test opens it.
  async function upgradeAtGate(extra) {
    const dir = freshDir();
    const { program, replaceProgram } = programIn(dir);
    const gate = path.join(dir, 'gate');
    assert.equal(spawnSync('mkfifo', [gate]).status, 0);
    const { corvane, port } = await serve(dir, program, extra);
    const oldExit = exitOf(corvane);
    replaceProgram(`read line < "${gate}"\nexec env ${MARK}=new "${corvaneBinary}" "$@"`);
    const from = corvane.lines.stderr.length;
    corvane.signalIfRunning('SIGUSR2');
    const started = await corvane.waitForLog('upgrading', {}, { from });
    return { corvane, port, gate, oldExit, from, pid: Number(started.attrs.pid) };
  }

  test('a stop request while the new process starts kills it', async () => {
    const { corvane, oldExit, from, pid } = await upgradeAtGate({ shutdown_grace_secs: 0 });
    corvane.signalIfRunning('SIGTERM');
    const failed = await corvane.waitForLog('upgrade failed', {}, { from });
    assert.equal(failed.attrs.err, 'abandoned');
    assert.deepEqual(await withTimeout(oldExit, 'the old process to exit'), { code: 0, signal: null });
    assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' }, 'killed and reaped');
    // Its end, and the old one's, closed the streams: nothing is left running.
    await corvane.waitForExit();
  });

  test('a second SIGUSR2 while the new process starts is ignored', async () => {
    const { corvane, port, gate, oldExit, from } = await upgradeAtGate({ shutdown_grace_secs: 0 });
    corvane.signalIfRunning('SIGUSR2');
    const ignored = await corvane.waitForLog('upgrade already in progress', {}, { from });
    assert.equal(ignored.level, 'WARN');
    writeFileSync(gate, 'go\n');
    const successor = await handedOverTo(corvane, from);
    assert.deepEqual(await withTimeout(oldExit, 'the old process to exit'), { code: 0, signal: null });
    assert.ok(markedNew(successor));
    const records = corvane.records().slice(from);
    assert.equal(records.filter((r) => r.msg === 'upgrading').length, 1, 'one new process');
    const status = await ping(port, 'play.example.com');
    assert.equal(motd(status), 'Lobby of the upgrade suite');
  });
});

const haveActivate = linux && spawnSync('systemd-socket-activate', ['--version']).status === 0;

describe('sockets passed at start', { skip: !haveActivate && 'needs systemd-socket-activate', timeout: 120_000 }, () => {
  // corvane under systemd-socket-activate, which listens on both ports and starts it
  // with the sockets at the first connection, which the players' port then serves.
  async function activated(config, players, adminPort) {
    const dir = freshDir();
    const prefix = ['systemd-socket-activate', '-l', `${LOOPBACK}:${players}`, '-l', `${LOOPBACK}:${adminPort}`,
      '--fdname=players:admin'];
    const { corvane } = await startCorvane(config, { dir, prefix, waitFor: null, env: { CORVANE_ADMIN_TOKEN: ADMIN_TOKEN } });
    await corvane.waitForLine(new RegExp(`as 4\\.$`));
    const first = await ping(players, 'unknown.example.com');
    assert.equal(motd(first), '§cUnknown server');
    await corvane.waitForLog('corvane listening');
    assert.equal((await httpRequest(adminPort, 'GET', '/readyz')).status, 200);
    return corvane;
  }

  const mismatch = (corvane) => corvane.records().filter((r) => r.msg === 'passed socket listens on another address');

  test('served on the passed sockets, without a warning when they are the configured ones', async () => {
    const [players, adminPort] = [await freePort(), await freePort()];
    const corvane = await activated({ bind: `${LOOPBACK}:${players}`, admin_bind: `${LOOPBACK}:${adminPort}` }, players, adminPort);
    assert.deepEqual(mismatch(corvane), []);
    assert.deepEqual(await corvane.stop(), { code: 0, signal: null });
  });

  test('a passed socket on another address than the configured one is used, with one warning each', async () => {
    const [players, adminPort] = [await freePort(), await freePort()];
    const corvane = await activated({ bind: `${LOOPBACK}:1`, admin_bind: '' }, players, adminPort);
    const warned = mismatch(corvane);
    assert.deepEqual(warned.map((r) => [r.level, r.attrs.name, r.attrs.addr, r.attrs.passed]), [
      ['WARN', 'admin', '', `${LOOPBACK}:${adminPort}`],
      ['WARN', 'players', `${LOOPBACK}:1`, `${LOOPBACK}:${players}`],
    ]);
    const again = await ping(players, 'unknown.example.com');
    assert.equal(motd(again), '§cUnknown server');
    assert.equal(mismatch(corvane).length, 2, 'once, at start');
    assert.deepEqual(await corvane.stop(), { code: 0, signal: null });
  });

  test("another process's LISTEN_PID is ignored: corvane binds the configured address", async () => {
    const { corvane, port } = await startCorvane({ bind: ANY_PORT }, {
      dir: freshDir(),
      env: { LISTEN_PID: '1', LISTEN_FDS: '1', LISTEN_FDNAMES: 'players' },
    });
    const status = await ping(port, 'unknown.example.com');
    assert.equal(motd(status), '§cUnknown server');
    assert.ok(!corvane.records().some((r) => /passed/.test(r.msg)), corvane.describe());
    assert.deepEqual(await corvane.stop(), { code: 0, signal: null });
  });
});
