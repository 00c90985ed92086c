// The aarch64 build, run under qemu-aarch64: -version, then a configuration served
// with a real backend (a server-list ping answered with the backend's status, a real
// player relayed to it) and a stop on SIGTERM.
//
// Run by `make test-arm64` (node --test tests/arm64). No binfmt handler is assumed:
// every start names the emulator (scripts/qemu-aarch64-run). qemu is the program's
// process, so signals sent to it reach the program; but the process's descriptors and
// memory are qemu's as much as the program's, so the end-to-end suites' descriptor and
// memory checks are not run here.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const binary = process.env.CORVANE_ARM64_BINARY || path.join(root, 'build-arm64/corvane');
const qemuRun = path.join(root, 'scripts/qemu-aarch64-run');

// The shared helpers look for a binary when they load; this suite's is the aarch64 one.
process.env.CORVANE_BINARY = binary;
const { ANY_PORT, corvaneEnv, startCorvane } = await import('../e2e/support/corvane.mjs');
const { stopAll } = await import('../e2e/support/process.mjs');
const { GameServer, endAllClients, login, ping, waitForEnd } = await import('../e2e/support/game.mjs');
const { PROTOCOL_1_21_1 } = await import('../e2e/support/handshake.mjs');

const dirs = [];

describe('the aarch64 corvane under qemu', { timeout: 120_000 }, () => {
  after(async () => {
    endAllClients();
    await stopAll();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  test('-version names the version', async () => {
    const version = await new Promise((resolve, reject) => {
      execFile(qemuRun, [binary, '-version'], { timeout: 60_000, env: corvaneEnv() }, (err, stdout) =>
        err ? reject(err) : resolve(stdout));
    });
    assert.equal(version, 'corvane v0.1.0\n');
  });

  test('answers a ping with the backend status, relays a player and stops on SIGTERM', async () => {
    const backend = await GameServer.start({ motd: 'Lobby behind the aarch64 corvane' });
    try {
      const { corvane, dir, port } = await startCorvane(
        {
          bind: ANY_PORT,
          probe_interval_secs: 1,
          servers: [{ name: 'lobby', domains: ['lobby.example.com'], addresses: [backend.address] }],
        },
        { prefix: [qemuRun] },
      );
      dirs.push(dir);
      await corvane.waitForLog('backend up', { server: 'lobby' });

      const status = await ping(port, 'lobby.example.com');
      assert.equal(status.description.text, backend.motd);
      assert.deepEqual(status.version, { name: '1.21.1', protocol: PROTOCOL_1_21_1 });
      assert.ok('latency' in status, 'the ping got its pong');

      const outcome = await login(port, 'lobby.example.com', 'ArmPlayer');
      assert.ok(outcome.joined, JSON.stringify(outcome));
      await backend.waitForLogin('ArmPlayer');
      await corvane.waitForLog('connected', { server: 'lobby' });
      outcome.joined.end('done');
      await waitForEnd(outcome.joined);

      const { code } = await corvane.stop('SIGTERM');
      assert.equal(code, 0, corvane.describe());
      assert.ok(corvane.records().some((r) => r.msg === 'shutting down'), corvane.describe());
    } finally {
      backend.close();
    }
  });
});
