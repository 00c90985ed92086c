// A rolling replacement behind HAProxy: three corvane instances, each on a host (network
// namespace) of its own, are stopped and started again one after the other while
// players keep arriving and some relays stay open. HAProxy asks each instance's /readyz
// and retries a refused connection on another server, as an operator would set it up.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startCorvane } from './support/corvane.mjs';
import { eventually } from './support/faults.mjs';
import { haproxyAvailable, haproxyBinary } from './support/haproxy.mjs';
import { withTimeout } from './support/net.mjs';
import { Network, Peer, netnsUnavailable } from './support/netns.mjs';
import { Child, stopAll } from './support/process.mjs';

const NET = '10.213.98';
const BALANCER = `${NET}.2`;
const INSTANCES = { c1: `${NET}.11`, c2: `${NET}.12`, c3: `${NET}.13` };
const GAME = `${NET}.21`;
const ECHO = `${NET}.22`;
// Each held relay has an address of its own, so that its instance shows in the logs;
// the stream of short connections takes the others in turn.
const HELD = Array.from({ length: 6 }, (_, i) => `${NET}.${100 + i}`);
const STREAM = Array.from({ length: 20 }, (_, i) => `${NET}.${120 + i}`);
const ADMIN_PORT = 9100;
const GRACE_SECS = 30;

function whyNot() {
  if (process.env.CORVANE_BUILD_TYPE && process.env.CORVANE_BUILD_TYPE !== 'Release') return 'runs on the release build only';
  if (!['', 'OFF'].includes(process.env.CORVANE_SANITIZE ?? '')) return 'runs on the release build only';
  if (!haproxyAvailable) return 'haproxy is not installed';
  return netnsUnavailable();
}
const skip = whyNot();
if (skip) console.log(`# skipping the rollout test: ${skip}`);

// What the operator's guide shows: checks of /readyz on the admin port, a refused
// connection retried on another server at once, the PROXY header on every player's
// connection. The interval is short only to keep the test short.
function haproxyConfig(statsSocket) {
  return [
    'global',
    '  log stdout format raw local0',
    `  stats socket ${statsSocket} mode 600 level admin`,
    'defaults',
    '  mode tcp',
    '  log global',
    '  option tcplog',
    '  timeout connect 2s',
    '  timeout client 60s',
    '  timeout server 60s',
    '  retries 3',
    '  option redispatch 1',
    'frontend players',
    `  bind ${BALANCER}:25565`,
    '  default_backend corvane',
    'backend corvane',
    '  balance roundrobin',
    '  option httpchk GET /readyz',
    '  http-check expect status 200',
    `  default-server send-proxy-v2 check port ${ADMIN_PORT} inter 200ms fall 1 rise 1`,
    ...Object.entries(INSTANCES).map(([name, address]) => `  server ${name} ${address}:25565`),
    '',
  ].join('\n');
}

// One command on HAProxy's stats socket; gives its answer.
function haproxyCommand(socketPath, command) {
  const exchange = new Promise((resolve, reject) => {
    const socket = net.connect(socketPath);
    let answer = '';
    socket.on('data', (chunk) => {
      answer += chunk;
    });
    socket.on('end', () => resolve(answer));
    socket.on('error', reject);
    socket.on('connect', () => socket.write(`${command}\n`));
  });
  return withTimeout(exchange, `haproxy's answer to ${command}`);
}

// The servers of the backend from "show stat": { name: { status, check } }.
async function serverStates(socketPath) {
  const [header, ...rows] = (await haproxyCommand(socketPath, 'show stat')).trim().split('\n');
  const columns = header.replace(/^# /, '').split(',');
  const at = (row, column) => row.split(',')[columns.indexOf(column)];
  return Object.fromEntries(rows.filter((row) => at(row, 'pxname') === 'corvane' && at(row, 'svname') in INSTANCES)
    .map((row) => [at(row, 'svname'), { status: at(row, 'status'), check: at(row, 'check_status') }]));
}

describe('instances replaced one by one behind a balancer', { timeout: 60_000, skip: skip || false }, () => {
  let network;
  let dir;
  const instances = {};
  let haproxy;
  let statsSocket;
  let players;
  // name -> { address, instance, open } for every relay held open.
  const held = new Map();
  // name -> outcome message, for every connection of the stream, once it has one.
  const outcomes = new Map();
  let sent = 0;

  before(() => {
    network = new Network({
      lb: [BALANCER],
      c1: [INSTANCES.c1],
      c2: [INSTANCES.c2],
      c3: [INSTANCES.c3],
      be: [GAME, ECHO],
      pl: [...HELD, ...STREAM],
    });
    dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-rollout-'));
  });

  after(async () => {
    players?.proc.stdin.end();
    await stopAll();
    network?.remove();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // Starts the instance `name` on the shared file; gives it once both listeners are open.
  async function startInstance(name) {
    const options = { dir, prefix: network.exec(name), name, env: { CORVANE_ADMIN_TOKEN: 'rollout suite token' } };
    const { corvane } = await startCorvane(undefined, options);
    instances[name] = corvane;
    return corvane;
  }

  // The first line from `from` on, of HAProxy's log, that says server `name` is `state`.
  function haproxyState(name, state, from) {
    const pattern = new RegExp(`Server corvane/${name} is ${state}\\b`);
    return haproxy.waitForLine((line) => pattern.test(line), { stream: 'stdout', from, what: `${name} ${state} in haproxy's log` });
  }

  // The instance whose log shows the player at `address` connected.
  function instanceOf(address) {
    return Object.keys(instances).find((name) =>
      instances[name].records().some((r) => r.msg === 'connected' && r.attrs.remote === address));
  }

  // One connection of the stream, a ping or a login (which leaves again once in); its
  // outcome lands in `outcomes`.
  function streamOne() {
    const n = sent++;
    const name = `s${n}`;
    const from = STREAM[n % STREAM.length];
    if (n % 2 === 0) players.send({ ping: name, from, typed: 'lobby.example.com' });
    else players.send({ join: name, from, typed: 'lobby.example.com' });
    return name;
  }

  // Every relay still open sends `tag` and gets it back.
  async function echoAll(tag) {
    const open = [...held].filter(([, h]) => h.open).map(([name]) => name);
    for (const name of open) players.send({ echo: name, tag });
    for (const name of open) {
      const reply = await players.next((m) => (m.echoed === name && m.tag === tag) || m.dropped === name || m.failed === name,
        `the echo of ${tag} through ${name}`);
      assert.equal(reply.echoed, name, `${name} echoes ${tag}: ${JSON.stringify(reply)}`);
    }
  }

  test('start: backends, three instances on one file, haproxy checking /readyz', async () => {
    const backends = new Peer(network, 'be', ['backends', GAME]);
    const echo = new Peer(network, 'be', ['echo', ECHO]);
    await backends.next((m) => m.listening === GAME, 'the game server');
    await echo.next((m) => m.listening === ECHO, 'the echo server');
    writeFileSync(path.join(dir, 'corvane.json'), JSON.stringify({
      bind: ':25565',
      admin_bind: `:${ADMIN_PORT}`,
      servers: [
        { name: 'lobby', domains: ['lobby.example.com'], addresses: [`${GAME}:25565`], send_proxy_protocol: true },
        { name: 'echo', domains: ['echo.example.com'], addresses: [`${ECHO}:25565`] },
      ],
      trusted_proxies: [BALANCER],
      shutdown_grace_secs: GRACE_SECS,
    }, null, 2));
    for (const name of Object.keys(INSTANCES)) await startInstance(name);

    const cfg = path.join(dir, 'haproxy.cfg');
    statsSocket = path.join(dir, 'haproxy.sock');
    writeFileSync(cfg, haproxyConfig(statsSocket));
    haproxy = new Child('haproxy', network.exec('lb')[0], [...network.exec('lb').slice(1), haproxyBinary, '-db', '-f', cfg], { cwd: dir });
    // The stats socket opens with the frontend; every server has passed a check of /readyz.
    await eventually(async () => {
      const states = await serverStates(statsSocket).catch(() => ({}));
      return Object.keys(INSTANCES).every((name) => states[name]?.status === 'UP' && states[name].check === 'L7OK');
    }, 'passed check of every instance in haproxy\'s stats');

    players = new Peer(network, 'pl', ['players', BALANCER, '25565']);
    // A ping and a login through the balancer before the stream, which also has the
    // peer load the game's protocol data once, a cost the stream should not pay.
    players.send({ ping: 'w0', from: STREAM[0], typed: 'lobby.example.com' });
    players.send({ join: 'w1', from: STREAM[1], typed: 'lobby.example.com' });
    for (const name of ['w0', 'w1']) {
      const reply = await players.next((m) => m.pinged === name || m.joined === name || m.failed === name, `the outcome of ${name}`);
      assert.equal(reply.failed, undefined, JSON.stringify(reply));
    }
    players.send({ leave: 'w1' });
    // Opened one at a time before anything else, so that round robin spreads them evenly.
    for (const [i, address] of HELD.entries()) {
      const name = `h${i}`;
      players.send({ hold: name, from: address, typed: 'echo.example.com' });
      const reply = await players.next((m) => m.held === name || m.failed === name, `the relay ${name}`);
      assert.equal(reply.held, name, JSON.stringify(reply));
      held.set(name, { address, open: true });
    }
    // The log line may trail the relay's first bytes.
    for (const h of held.values()) {
      h.instance = await eventually(() => instanceOf(h.address), `"connected" record of ${h.address} on an instance`);
    }
    for (const name of Object.keys(INSTANCES)) {
      assert.equal([...held.values()].filter((h) => h.instance === name).length, 2, `two relays held on ${name}`);
    }
  });

  test('each instance is replaced in turn; no player is refused and no held relay ends early', async () => {
    // A steady stream, a few connections a second, through the whole replacement; on a
    // slow machine no more than a few at a time, so that they do not pile up.
    const stream = setInterval(() => sent - outcomes.size < 3 && streamOne(), 150);
    const settled = (m) => m.pinged ?? m.joined ?? m.failed;
    let scanned = 0;
    players.events.on('line', () => {
      for (; scanned < players.lines.stdout.length; scanned++) {
        const m = JSON.parse(players.lines.stdout[scanned]);
        const name = settled(m);
        if (!name?.startsWith('s') || outcomes.has(name)) continue;
        outcomes.set(name, m);
        if (m.joined) players.send({ leave: name });
      }
    });
    try {
      for (const name of Object.keys(INSTANCES)) {
        const old = instances[name];
        const mine = [...held].filter(([, h]) => h.open && h.instance === name).map(([n]) => n);
        const logFrom = old.lines.stderr.length;
        const haproxyFrom = haproxy.lines.stdout.length;
        // The time until haproxy's next check, when the players' port is closed but the
        // instance is still in, made to last: its checks pause (it stays UP) while a
        // burst of players arrives, so that round robin sends some of them to the closed
        // port, and haproxy has to take them elsewhere.
        await haproxyCommand(statsSocket, `disable health corvane/${name}`);
        old.signalIfRunning('SIGTERM');
        const draining = await old.waitForLog('draining', {}, { from: logFrom });
        assert.ok(Number(draining.attrs.active) >= mine.length, `${name} drains its ${mine.length} relays`);
        const burst = [streamOne(), streamOne(), streamOne()];
        await eventually(() => burst.every((n) => outcomes.has(n)), `outcome of each of ${burst}`);
        // "no check": in the rotation, its checks paused.
        assert.equal((await serverStates(statsSocket))[name].status, 'no check', `haproxy still counts ${name} in`);
        await haproxyCommand(statsSocket, `enable health corvane/${name}`);
        await haproxyState(name, 'DOWN', haproxyFrom);

        // Every relay held open, on the draining instance and on the others, still echoes.
        await echoAll(`${name}-draining`);
        assert.equal(old.exitCode, undefined, `${name} is still draining while its relays are open`);

        // Its players leave: the drain is over, and the process ends.
        for (const n of mine) {
          held.get(n).open = false;
          players.send({ leave: n });
        }
        assert.deepEqual(await old.waitForExit(), { code: 0, signal: null });
        assert.ok(old.records().some((r) => r.msg === 'shutting down'));

        // The new process on the same ports, back in once its /readyz answers.
        await startInstance(name);
        await haproxyState(name, 'UP', haproxyFrom);
        await echoAll(`${name}-replaced`);
      }
    } finally {
      clearInterval(stream);
    }
    // Every connection of the stream has its outcome, and each got in.
    await eventually(() => outcomes.size === sent, 'outcome of every connection of the stream', { timeoutMs: 15_000 });
    const failed = [...outcomes.values()].filter((m) => m.failed);
    assert.deepEqual(failed, [], 'no player of the stream was refused');
    assert.deepEqual(players.messages().filter((m) => m.dropped), [], 'no held relay ended before its player left');

    // Each burst had a player sent to a closed port, whom haproxy took elsewhere: its
    // connection log counts the retries, "+" when redispatched. A line comes when its
    // connection has ended.
    const retried = () => haproxy.lines.stdout.filter((line) => / corvane\/c\d .*\/\+[1-9]\d* \d+\/\d+$/.test(line));
    await eventually(() => retried().length >= Object.keys(INSTANCES).length, 'a redispatched player in each burst');
    console.log(`# stream: ${sent} connections, ${outcomes.size} outcomes; haproxy redispatched ${retried().length}`);
  });
});
