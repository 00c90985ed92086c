// The configuration file as an attacker, a careless operator or a slow disk leaves it: a
// FIFO in its place, saves through the admin API racing the watcher's polls, and a save
// held in fsync while players relay.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { parseRecord, runCorvane } from './support/corvane.mjs';
import { EchoServer, ServingCorvane, eventually, replaceFile } from './support/faults.mjs';
import { ping } from './support/game.mjs';
import { handshake } from './support/handshake.mjs';
import { RawClient } from './support/net.mjs';

const posixOnly = { skip: process.platform === 'win32' ? 'no FIFOs' : false };
const gateLibrary = process.env.CORVANE_FSYNC_GATE_LIBRARY;
// The watcher polls every two seconds; this span holds at least two polls.
const TWO_POLLS_MS = 5_000;

const motdOf = ({ description }) => (typeof description === 'string' ? description : description.text);

function mkfifo(file) {
  execFileSync('mkfifo', ['-m', '600', file]);
}

// Server-list pings of an unknown address, which corvane answers itself, in rounds of
// `width` at once (wider than the workers, so that every worker gets some), until
// `spanMs` has passed. Each must be answered; gives the number sent.
async function pingFor(port, spanMs, width = 24) {
  const end = Date.now() + spanMs;
  let sent = 0;
  for (let round = 0; round < 1000 && (round < 2 || Date.now() < end); round++) {
    const answers = await Promise.all(Array.from({ length: width }, () => ping(port, 'nowhere.example.com')));
    for (const answer of answers) assert.ok(answer.description, 'a status answer');
    sent += width;
  }
  return sent;
}

describe('a FIFO at the configuration path', { timeout: 120_000, ...posixOnly }, () => {
  test('at start: the "loading config" error and exit 1, without waiting for a writer', async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-configfile-'));
    try {
      mkfifo(path.join(dir, 'corvane.json'));
      const corvane = await runCorvane([], { cwd: dir });
      assert.equal(corvane.exitCode, 1, corvane.describe());
      const records = corvane.records();
      assert.equal(records.length, 1, corvane.stderr);
      assert.equal(records[0].level, 'ERROR');
      assert.equal(records[0].msg, 'loading config');
      assert.deepEqual(records[0].attrs, { err: 'read corvane.json: not a regular file' });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('while players ping: every ping is answered, and a regular file put back is reloaded', async () => {
    const corvane = await ServingCorvane.start({ servers: [] });
    try {
      await ping(corvane.port, 'nowhere.example.com');
      const fifo = path.join(corvane.dir, 'fifo');
      mkfifo(fifo);
      renameSync(fifo, corvane.configPath);
      const from = corvane.corvane.lines.stderr.length;

      // Polls meet the FIFO in the meantime; none may hold a thread that serves players.
      assert.ok((await pingFor(corvane.port, TWO_POLLS_MS)) >= 48);
      assert.deepEqual(corvane.corvane.lines.stderr.slice(from), [], 'the FIFO is passed over without a word');

      replaceFile(corvane.configPath, JSON.stringify({ ...corvane.config, unknown_motd: 'back again' }, null, 2));
      const reloaded = await corvane.corvane.waitForLog('config reloaded', { servers: 0 }, { from });
      assert.equal(reloaded.level, 'INFO');
      assert.equal(motdOf(await ping(corvane.port, 'nowhere.example.com')), 'back again');
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });
});

describe('saves racing the watcher', { timeout: 120_000 }, () => {
  test('concurrent PUTs end with the file and the record in force equal, and the watcher finds nothing to reload', async () => {
    const corvane = await ServingCorvane.start({ servers: [] });
    try {
      const from = corvane.corvane.lines.stderr.length;
      const record = (motd) => ({ ...corvane.config, unknown_motd: motd });
      const failures = [];
      // Eight clients, each PUT on a connection of its own (so on workers of its own),
      // for long enough that polls fall among the saves.
      const end = Date.now() + TWO_POLLS_MS;
      const putter = async (name) => {
        for (let i = 0; i < 500 && (i < 5 || Date.now() < end); i++) {
          const reply = await corvane.admin('PUT', '/api/config', JSON.stringify(record(`put ${name} ${i}`)));
          if (reply.status !== 200) failures.push(`PUT answered ${reply.status}: ${reply.body}`);
        }
      };
      await Promise.all(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'].map(putter));
      assert.deepEqual(failures, []);

      const inFile = JSON.parse(readFileSync(corvane.configPath, 'utf8'));
      const inForce = JSON.parse((await corvane.admin('GET', '/api/config')).body);
      assert.deepEqual(inForce, inFile, 'the record in force is the file');

      // A hand edit after the storm: the first reload since the storm began is this one,
      // so no poll ever found the file ahead of what a save had taken into account.
      const sentinel = { ...corvane.config, servers: [{ name: 's', domains: ['s.example.com'], addresses: ['127.0.0.1:1'] }] };
      replaceFile(corvane.configPath, JSON.stringify(sentinel, null, 2));
      await corvane.corvane.waitForLog('config reloaded', { servers: 1 }, { from });
      const reloads = corvane.corvane.lines.stderr.slice(from).map(parseRecord).filter((r) => r?.msg === 'config reloaded');
      assert.deepEqual(reloads.map((r) => r.attrs), [{ servers: '1' }]);
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });
});

describe('a save that waits for the disk', { timeout: 120_000, skip: gateLibrary ? false : 'no fsync gate library' }, () => {
  test('relays on every worker keep moving while the save is held in fsync', async () => {
    const echo = await EchoServer.start();
    const gate = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-gate-'));
    const asan = process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : '';
    const servers = [{ name: 'echo', domains: ['echo.example.com'], addresses: [echo.address] }];
    const corvane = await ServingCorvane.start({ probe_interval_secs: 3600, servers }, {
      env: { LD_PRELOAD: gateLibrary, CORVANE_FSYNC_GATE: gate, ASAN_OPTIONS: `${asan}verify_asan_link_order=0` },
    });
    const relays = [];
    try {
      // Eight relays per CPU leave no worker without some, whichever worker the PUT
      // lands on, also where the kernel spreads connections over per-worker listeners.
      for (let i = 0; i < 8 * os.availableParallelism(); i++) {
        const client = await RawClient.connect(corvane.port);
        const hello = Buffer.concat([handshake({ host: 'echo.example.com', nextState: 2 }), Buffer.from(`hello ${i}`)]);
        client.write(hello);
        await client.waitForBytes(hello.length);
        relays.push(client);
      }

      writeFileSync(path.join(gate, 'shut'), '');
      let answered = false;
      // Its own time-out is no failure here: the relays are what must not wait.
      const put = corvane.admin('PUT', '/api/config', JSON.stringify({ ...corvane.config, unknown_motd: 'saved slowly' }))
        .then((reply) => reply, (error) => ({ status: 0, body: error.message }))
        .finally(() => { answered = true; });
      await eventually(() => existsSync(path.join(gate, 'held')), 'the save held in fsync');

      await Promise.all(relays.map(async (client, i) => {
        const before = client.received.length;
        const marker = `while the disk waits ${i}`;
        client.write(marker);
        const got = await client.waitForBytes(before + marker.length, `relay ${i} echoing during the save`);
        assert.equal(got.subarray(before).toString(), marker);
      }));
      assert.equal(answered, false, 'the PUT was answered before its fsync ended');

      rmSync(path.join(gate, 'shut'));
      const reply = await put;
      assert.equal(reply.status, 200, reply.body);
      assert.equal(JSON.parse((await corvane.admin('GET', '/api/config')).body).unknown_motd, 'saved slowly');
      for (const client of relays) client.destroy();
      await corvane.stopCleanly();
    } finally {
      for (const client of relays) client.destroy();
      rmSync(path.join(gate, 'shut'), { force: true });
      await corvane.stop();
      await echo.close();
      rmSync(gate, { recursive: true, force: true });
    }
  });
});
