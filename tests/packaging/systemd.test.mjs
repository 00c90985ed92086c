// The systemd unit and its two optional socket units: systemd-analyze accepts them,
// the sockets reach the service under the names Corvane takes them by, and the folder
// layout the unit gives the service (a configuration folder owned by the service's
// user) lets a save through the admin API replace the file.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';

import { corvaneBinary, corvaneEnv } from '../e2e/support/corvane.mjs';
import { LOOPBACK, freePort, httpRequest } from '../e2e/support/net.mjs';
import { Child, stopAll } from '../e2e/support/process.mjs';

const source = process.env.CORVANE_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const unitPath = path.join(source, 'packaging/systemd/corvane.service');
const unit = readFileSync(unitPath, 'utf8');
const sockets = Object.fromEntries(['corvane.socket', 'corvane-admin.socket'].map((name) => [name,
  readFileSync(path.join(source, 'packaging/systemd', name), 'utf8')]));
const TOKEN = 'systemd-test-token';

// The last value of `key` in a unit (the service's unless told), as systemd takes it.
function directive(key, text = unit) {
  const values = text.split('\n').filter((line) => line.startsWith(`${key}=`));
  return values.at(-1)?.slice(key.length + 1);
}

describe('systemd unit', { timeout: 120_000 }, () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-systemd-'));
  after(async () => {
    await stopAll();
    rmSync(dir, { recursive: true, force: true });
  });

  test('systemd-analyze verify accepts the unit and its sockets without a warning', (t) => {
    if (spawnSync('systemd-analyze', ['--version']).status !== 0) {
      t.skip('systemd-analyze not found');
      return;
    }
    // verify checks that the program exists, so the copy names the one under test.
    const copy = path.join(dir, 'corvane.service');
    writeFileSync(copy, unit.replaceAll('/usr/local/bin/corvane', corvaneBinary));
    const files = [copy];
    for (const [name, text] of Object.entries(sockets)) {
      files.push(path.join(dir, name));
      writeFileSync(files.at(-1), text);
    }
    for (const args of [[copy], files]) {
      const run = spawnSync('systemd-analyze', ['verify', ...args], { encoding: 'utf8' });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stderr, '');
    }
  });

  test('each socket reaches the service under the name Corvane takes it by', () => {
    const config = JSON.parse(readFileSync(path.join(source, 'packaging/corvane.json'), 'utf8'));
    for (const [name, fdName, bind] of [['corvane.socket', 'players', config.bind], ['corvane-admin.socket', 'admin', config.admin_bind]]) {
      assert.equal(directive('FileDescriptorName', sockets[name]), fdName, name);
      assert.equal(directive('Service', sockets[name]), 'corvane.service', name);
      // The example configuration's address, so that it gives no warning.
      assert.equal(`:${directive('ListenStream', sockets[name])}`, bind, name);
    }
    // The new process an upgrade starts tells systemd its pid; the main one alone
    // could not.
    assert.equal(directive('NotifyAccess'), 'all');
  });

  test('a reload checks the file first, so that a file that does not load fails it', () => {
    const reload = unit.split('\n').filter((line) => line.startsWith('ExecReload=')).map((line) => line.slice(11));
    assert.equal(reload.length, 2, 'a check, then the signal');
    assert.match(reload[1], /^\/bin\/kill -HUP \$MAINPID$/);
    const config = directive('ExecStart').match(/-config (\S+)/)[1];
    assert.equal(reload[0], `/usr/local/bin/corvane -check -config ${config} -env=`, 'the file the service runs with');
    // The check as the unit runs it, on a good file and on a bad one.
    const [, ...args] = reload[0].split(' ');
    for (const { content, status } of [
      { content: '{"servers": []}', status: 0 },
      { content: '{"servers": [', status: 1 },
    ]) {
      const file = path.join(dir, 'reload.json');
      writeFileSync(file, content);
      const run = spawnSync(corvaneBinary, args.map((a) => (a === config ? file : a)), { encoding: 'utf8', env: corvaneEnv() });
      assert.equal(run.status, status, `${content}: ${run.stderr}`);
    }
  });

  test('the configuration folder is the one it may write', () => {
    const config = directive('ExecStart').match(/-config (\S+)/)[1];
    assert.equal(directive('ReadWritePaths'), path.dirname(config));
    assert.equal(directive('WorkingDirectory'), path.dirname(config));
  });

  // As root, permissions are not checked; the service runs as its own user.
  const asUser = process.getuid?.() === 0;
  const nobody = { uid: 65534, gid: 65534 };
  const layouts = [
    { name: 'folder owned by the service user: the save replaces the file', folderOwner: nobody, status: 200 },
    { name: 'folder owned by root, file by the user: the save is refused', folderOwner: { uid: 0, gid: 0 }, status: 500 },
  ];
  for (const [i, layout] of layouts.entries()) {
    test(layout.name, { skip: !asUser && 'needs root to run corvane as another user' }, async () => {
      const base = path.join(dir, `etc-${i}`);
      const folder = path.join(base, 'corvane');
      mkdirSync(folder, { recursive: true });
      chmodSync(base, 0o755);
      chmodSync(dir, 0o755);
      const players = await freePort();
      const admin = await freePort();
      const configPath = path.join(folder, 'corvane.json');
      const config = { bind: `${LOOPBACK}:${players}`, admin_bind: `${LOOPBACK}:${admin}`, probe_interval_secs: 3600, servers: [] };
      writeFileSync(configPath, JSON.stringify(config));
      chownSync(configPath, nobody.uid, nobody.gid);
      chmodSync(configPath, 0o640);
      chownSync(folder, layout.folderOwner.uid, layout.folderOwner.gid);
      chmodSync(folder, 0o750 | (layout.folderOwner.uid === 0 ? 0o005 : 0));

      // setpriv runs corvane in its own place, so signals reach corvane itself.
      const corvane = new Child('corvane', 'setpriv',
        ['--reuid=65534', '--regid=65534', '--clear-groups', corvaneBinary, '-config', configPath, '-env='],
        { cwd: folder, env: corvaneEnv({ CORVANE_ADMIN_TOKEN: TOKEN }) });
      await corvane.waitForLine(/ msg="corvane listening"/);

      const next = { ...config, servers: [{ name: 'lobby', domains: ['play.example.com'], addresses: ['127.0.0.1:1'] }] };
      const reply = await httpRequest(admin, 'PUT', '/api/config', {
        headers: { authorization: `Bearer ${TOKEN}` },
        body: JSON.stringify(next),
      });
      assert.equal(reply.status, layout.status, reply.body);
      const saved = JSON.parse(readFileSync(configPath, 'utf8'));
      if (layout.status === 200) {
        assert.deepEqual(saved.servers.map((s) => s.name), ['lobby']);
        assert.equal(statSync(configPath).uid, nobody.uid);
      } else {
        assert.match(reply.body, /permission denied/);
        assert.deepEqual(saved, config);
      }
      assert.deepEqual(readdirSync(folder), ['corvane.json']);
      corvane.signalIfRunning('SIGTERM');
      assert.deepEqual(await corvane.waitForExit(), { code: 0, signal: null });
    });
  }
});
