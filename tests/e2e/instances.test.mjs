// Three corvane instances behind one HAProxy, each on a host (network namespace) of its
// own, sharing one configuration file: players from many addresses on a host of their
// own, two header-reading game servers on another.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startCorvane } from './support/corvane.mjs';
import { replaceFile } from './support/faults.mjs';
import { haproxyAvailable, haproxyBinary } from './support/haproxy.mjs';
import { Network, Peer, netnsUnavailable } from './support/netns.mjs';
import { Child, WAIT_MS, stopAll } from './support/process.mjs';

const NET = '10.213.97';
const BALANCER = `${NET}.2`;
const INSTANCES = { c1: `${NET}.11`, c2: `${NET}.12`, c3: `${NET}.13` };
const BACKENDS = [`${NET}.21`, `${NET}.22`];
const PLAYERS = Array.from({ length: 40 }, (_, i) => `${NET}.${100 + i}`);
const TYPED = ['lobby.example.com', 'games.example.com'];

function whyNot() {
  if (process.env.CORVANE_BUILD_TYPE && process.env.CORVANE_BUILD_TYPE !== 'Release') return 'runs on the release build only';
  if (!['', 'OFF'].includes(process.env.CORVANE_SANITIZE ?? '')) return 'runs on the release build only';
  if (!haproxyAvailable) return 'haproxy is not installed';
  return netnsUnavailable();
}
const skip = whyNot();
if (skip) console.log(`# skipping the multi-instance test: ${skip}`);

function haproxyConfig() {
  return [
    'global',
    '  log stdout format raw local0',
    'defaults',
    '  mode tcp',
    '  log global',
    '  timeout connect 2s',
    '  timeout client 60s',
    '  timeout server 60s',
    '  retries 3',
    '  option redispatch',
    'frontend players',
    `  bind ${BALANCER}:25565`,
    '  default_backend corvane',
    'backend corvane',
    '  balance roundrobin',
    '  default-server send-proxy-v2 check check-send-proxy inter 300ms fall 1 rise 1',
    ...Object.entries(INSTANCES).map(([name, address]) => `  server ${name} ${address}:25565`),
    '',
  ].join('\n');
}

describe('several instances behind one balancer', { timeout: 180_000, skip: skip || false }, () => {
  let network;
  let dir;
  let configPath;
  let config;
  const instances = {};
  let backends;
  let players;
  let joinedCount = 0;

  before(() => {
    network = new Network({
      lb: [BALANCER],
      c1: [INSTANCES.c1],
      c2: [INSTANCES.c2],
      c3: [INSTANCES.c3],
      be: BACKENDS,
      pl: PLAYERS,
    });
    dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-instances-'));
  });

  after(async () => {
    players?.proc.stdin.end();
    await stopAll();
    network?.remove();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // Joins the player `name` from `from`; gives the peer's answer.
  async function join(name, from, typed = TYPED[joinedCount++ % 2]) {
    players.send({ join: name, from, typed });
    return players.next((m) => m.joined === name || m.failed === name, `the outcome of ${name}`);
  }

  // The instance whose log shows `address` connected, after line `from` of each.
  function instanceOf(address) {
    return Object.keys(instances).filter((name) =>
      instances[name].records().some((r) => r.msg === 'connected' && r.attrs.remote === address));
  }

  test('start: backends, three instances on one file, haproxy', async () => {
    backends = new Peer(network, 'be', ['backends', ...BACKENDS]);
    for (const address of BACKENDS) await backends.next((m) => m.listening === address, `backend ${address}`);
    config = {
      bind: ':25565',
      probe_interval_secs: 1,
      max_conns_per_ip: 1,
      servers: TYPED.map((host, i) => ({
        name: host.split('.')[0], domains: [host], addresses: [`${BACKENDS[i]}:25565`], send_proxy_protocol: true,
      })),
      trusted_proxies: [BALANCER],
      shutdown_grace_secs: 60,
    };
    configPath = path.join(dir, 'corvane.json');
    writeFileSync(configPath, JSON.stringify(config, null, 2));
    // One file for all three, each in a network of its own on the same port.
    for (const name of Object.keys(INSTANCES)) {
      const options = { dir, args: ['-debug'], prefix: network.exec(name), name, waitFor: null };
      ({ corvane: instances[name] } = await startCorvane(undefined, options));
    }
    for (const corvane of Object.values(instances)) await corvane.waitForLog('corvane listening', { addr: ':25565' });
    const cfg = path.join(dir, 'haproxy.cfg');
    writeFileSync(cfg, haproxyConfig());
    new Child('haproxy', network.exec('lb')[0], [...network.exec('lb').slice(1), haproxyBinary, '-db', '-f', cfg], { cwd: dir });
    players = new Peer(network, 'pl', ['players', BALANCER, '25565']);
    // The balancer's health checks reach every instance, each with a LOCAL header.
    for (const corvane of Object.values(instances)) {
      await corvane.waitForLog('bad handshake', { remote: BALANCER });
    }
  });

  test('players join from their own addresses, which every backend sees', async () => {
    const outcomes = [];
    for (let i = 0; i < 12; i++) outcomes.push(await join(`p${i}`, PLAYERS[i]));
    assert.deepEqual(outcomes.filter((o) => o.failed), [], 'every player joined');
    // max_conns_per_ip is 1: twelve players through one balancer address all joined,
    // so the players are counted, not the balancer.
    const sources = backends.messages().filter((m) => m.header?.command === 'PROXY').map((m) => m.header.source.split(':')[0]);
    assert.deepEqual([...new Set(sources)].sort(), PLAYERS.slice(0, 12).sort());
    for (let i = 0; i < 12; i++) assert.equal(instanceOf(PLAYERS[i]).length, 1, `${PLAYERS[i]} on one instance`);
    for (const [name, corvane] of Object.entries(instances)) {
      assert.ok(corvane.records().some((r) => r.msg === 'connected'), `${name} took players`);
    }
    // A second connection of a player already in is over its share where it lands.
    const again = await join('p0-again', PLAYERS[0], 'lobby.example.com');
    const landed = instanceOf(PLAYERS[0]);
    if (again.joined) assert.equal(landed.length, 2, 'joined only on an instance that had not counted it');
  });

  test('an edit of the shared file reaches every instance', async () => {
    const from = Object.fromEntries(Object.entries(instances).map(([n, c]) => [n, c.lines.stderr.length]));
    replaceFile(configPath, JSON.stringify({ ...config, unknown_motd: 'Nothing here' }, null, 2));
    for (const [name, corvane] of Object.entries(instances)) {
      await corvane.waitForLog('config reloaded', { servers: 2 }, { from: from[name], timeoutMs: 3 * WAIT_MS });
    }
  });

  test('a stopped instance drains its players, leaves the balancer, and joins go on', async () => {
    const stopped = instances.c1;
    const mine = PLAYERS.slice(0, 12).filter((address) => instanceOf(address).includes('c1'));
    const from = stopped.lines.stderr.length;
    stopped.signalIfRunning('SIGTERM');
    const draining = await stopped.waitForLog('draining', {}, { from });
    assert.equal(draining.attrs.active, String(mine.length));

    // Joins while it drains reach the other two.
    for (let i = 12; i < 18; i++) {
      const outcome = await join(`p${i}`, PLAYERS[i]);
      assert.ok(outcome.joined, JSON.stringify(outcome));
      assert.equal(instanceOf(PLAYERS[i]).includes('c1'), false);
    }
    assert.equal(stopped.exitCode, undefined, 'still serving its relays');

    // Its players leave: the drain is over, the instance ends cleanly.
    for (let i = 0; i < 12; i++) {
      if (mine.includes(PLAYERS[i])) players.send({ leave: `p${i}` });
    }
    assert.deepEqual(await stopped.waitForExit(), { code: 0, signal: null });
    assert.ok(stopped.records().some((r) => r.msg === 'shutting down'));
  });
});
