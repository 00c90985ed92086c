// Readiness for systemd (Type=notify): corvane tells the socket in NOTIFY_SOCKET that it
// is ready once its listeners accept, that it reloads on a hang-up and is ready again
// after, and that it is stopping when it shuts down. The
// manager's end is a python3 helper, since node has no unix datagram sockets.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';

import { Corvane, corvaneEnv } from '../e2e/support/corvane.mjs';
import { LOOPBACK, freePort } from '../e2e/support/net.mjs';
import { Child, stopAll } from '../e2e/support/process.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TOKEN = 'notify-test-token';

// The manager's socket, bound before corvane starts; `ports` are checked as each
// message arrives.
async function startPeer(socketName, ports) {
  const peer = new Child('notify peer', 'python3', [path.join(here, 'support/notify_peer.py'), socketName, ...ports.map(String)]);
  await peer.waitForLine(/^bound$/, { stream: 'stdout' });
  return peer;
}

const message = (peer, state, from = 0) =>
  peer.waitForLine((line) => line.split(' ')[0] === state, { stream: 'stdout', from });

// A port held open by someone else, so that corvane's admin listener cannot open.
async function occupiedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, LOOPBACK, resolve));
  return server;
}

describe('service manager notifications', { timeout: 120_000 }, () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-notify-'));
  after(async () => {
    await stopAll();
    rmSync(dir, { recursive: true, force: true });
  });

  const cases = [
    { name: 'socket path, players only', abstract: false, admin: 'none' },
    { name: 'abstract socket name, players and admin', abstract: true, admin: 'open' },
    { name: 'admin address taken: ready without it', abstract: false, admin: 'taken' },
  ];
  for (const [i, c] of cases.entries()) {
    test(c.name, async (t) => {
      const players = await freePort();
      const holder = c.admin === 'taken' ? await occupiedPort() : null;
      t.after(() => holder?.close());
      const admin = holder ? holder.address().port : c.admin === 'open' ? await freePort() : 0;
      const config = path.join(dir, `corvane-${i}.json`);
      writeFileSync(config, JSON.stringify({
        bind: `${LOOPBACK}:${players}`,
        ...(admin ? { admin_bind: `${LOOPBACK}:${admin}` } : {}),
        probe_interval_secs: 3600,
        servers: [],
      }));
      const socketName = c.abstract ? `@corvane-notify-${process.pid}-${i}` : path.join(dir, `notify-${i}.sock`);
      const checked = c.admin === 'open' ? [players, admin] : [players];
      const peer = await startPeer(socketName, checked);

      const corvane = new Corvane(['-config', config, '-env='], {
        env: corvaneEnv({ NOTIFY_SOCKET: socketName, ...(admin ? { CORVANE_ADMIN_TOKEN: TOKEN } : {}) }),
      });
      const ready = await message(peer, 'READY=1');
      assert.deepEqual(ready.split(' ').slice(1), checked.map((port) => `${port}:accepts`));
      if (c.admin === 'taken') await corvane.waitForLog('admin server');
      assert.equal(peer.lines.stdout.filter((line) => line.startsWith('READY=1')).length, 1);

      // A hang-up reloads: RELOADING=1, then READY=1 again once the reload is done.
      const beforeReload = peer.lines.stdout.length;
      corvane.signalIfRunning('SIGHUP');
      await message(peer, 'RELOADING=1', beforeReload);
      await message(peer, 'READY=1', beforeReload);
      const reloadLines = peer.lines.stdout.slice(beforeReload).map((line) => line.split(' ')[0]);
      assert.deepEqual(reloadLines.slice(0, 2), ['RELOADING=1', 'READY=1']);
      assert.match(peer.lines.stdout.slice(beforeReload)[1], /^READY=1 STATUS=config unchanged /);

      corvane.signalIfRunning('SIGTERM');
      await message(peer, 'STOPPING=1');
      assert.deepEqual(await corvane.waitForExit(), { code: 0, signal: null });
      assert.equal(corvane.records().some((r) => r.msg === 'notifying the service manager'), false);
      peer.signalIfRunning('SIGTERM');
    });
  }

  // The outcome of each reload, as systemctl status shows it: a file that does not load
  // is reported (and logged) at every hang-up, a good one as reloaded.
  test('a reload reports its outcome in STATUS=', async () => {
    const config = path.join(dir, 'corvane-outcome.json');
    const good = JSON.stringify({ bind: `${LOOPBACK}:${await freePort()}`, probe_interval_secs: 3600, servers: [] });
    writeFileSync(config, good);
    const socketName = path.join(dir, 'notify-outcome.sock');
    const peer = await startPeer(socketName, []);
    const corvane = new Corvane(['-config', config, '-env='], { env: corvaneEnv({ NOTIFY_SOCKET: socketName }) });
    await message(peer, 'READY=1');
    const reload = async () => {
      const from = peer.lines.stdout.length;
      corvane.signalIfRunning('SIGHUP');
      return message(peer, 'READY=1', from);
    };
    writeFileSync(config, '{"servers": [');
    for (let i = 0; i < 2; i++) {
      const logged = corvane.lines.stderr.length;
      assert.match(await reload(), /^READY=1 STATUS=config rejected: \S/);
      // Logged at each hang-up, not only the first time.
      await corvane.waitForLog('config reload rejected, keeping previous config', {}, { from: logged });
    }
    // The watcher's two-second poll may take a good file before the hang-up's reload
    // does; then that one finds it unchanged.
    writeFileSync(config, good.replace('"servers":[]', '"servers":[],"unknown_motd":"x"'));
    assert.match(await reload(), /^READY=1 STATUS=config (reloaded|unchanged)$/);
    corvane.signalIfRunning('SIGTERM');
    assert.deepEqual(await corvane.waitForExit(), { code: 0, signal: null });
    peer.signalIfRunning('SIGTERM');
  });

  // An upgrade on SIGUSR2: the new process names itself the main one as it reports
  // ready, and the old one sends nothing more, since a STOPPING=1 from it would stop the
  // service, the new process with it.
  test('an upgrade hands the service over: MAINPID= with READY=1, then nothing from the old process', {
    skip: process.platform !== 'linux' && 'needs SIGUSR2',
  }, async (t) => {
    const [players, admin] = [await freePort(), await freePort()];
    const config = path.join(dir, 'corvane-upgrade.json');
    writeFileSync(config, JSON.stringify({
      bind: `${LOOPBACK}:${players}`, admin_bind: `${LOOPBACK}:${admin}`, probe_interval_secs: 3600, servers: [],
    }));
    const socketName = path.join(dir, 'notify-upgrade.sock');
    const peer = await startPeer(socketName, [players, admin]);
    const corvane = new Corvane(['-config', config, '-env='], {
      env: corvaneEnv({ NOTIFY_SOCKET: socketName, CORVANE_ADMIN_TOKEN: TOKEN }),
    });
    await message(peer, 'READY=1');
    const oldExit = new Promise((resolve) => corvane.proc.once('exit', (code, signal) => resolve({ code, signal })));
    const from = peer.lines.stdout.length;
    corvane.signalIfRunning('SIGUSR2');
    const handedOver = await peer.waitForLine((line) => line.startsWith('MAINPID='), { stream: 'stdout', from });
    const [mainPid, ...rest] = handedOver.split(' ');
    const successor = Number(mainPid.slice('MAINPID='.length));
    // No child of the test: stopped here whatever happens, so that it leaves no process
    // behind and its end closes the standard streams it shares with the old one.
    t.after(() => {
      try {
        process.kill(successor, 'SIGKILL');
      } catch {
        // already gone
      }
    });
    assert.notEqual(successor, corvane.proc.pid);
    assert.deepEqual(rest, ['READY=1', `${players}:accepts`, `${admin}:accepts`]);
    assert.deepEqual(await oldExit, { code: 0, signal: null });

    // Whatever the old process sent came before its exit, so before what the new one
    // sends now.
    process.kill(successor, 'SIGHUP');
    await message(peer, 'READY=1', from + 1);
    process.kill(successor, 'SIGTERM');
    await message(peer, 'STOPPING=1', from + 1);
    assert.deepEqual(peer.lines.stdout.slice(from + 1).map((line) => line.split(' ')[0]), ['RELOADING=1', 'READY=1', 'STOPPING=1']);
    await corvane.waitForExit();
    peer.signalIfRunning('SIGTERM');
  });

  test('a socket nobody owns is logged and serving goes on', async () => {
    const players = await freePort();
    const config = path.join(dir, 'corvane-unowned.json');
    writeFileSync(config, JSON.stringify({ bind: `${LOOPBACK}:${players}`, servers: [] }));
    const corvane = new Corvane(['-config', config, '-env='], {
      env: corvaneEnv({ NOTIFY_SOCKET: path.join(dir, 'nobody.sock') }),
    });
    const warning = await corvane.waitForLog('notifying the service manager');
    assert.match(warning.attrs.err, /nobody\.sock: no such file or directory/);
    await new Promise((resolve, reject) => {
      const conn = net.connect(players, LOOPBACK, () => conn.end(resolve));
      conn.on('error', reject);
    });
    assert.deepEqual(await corvane.stop(), { code: 0, signal: null });
  });
});
