// Servers that sleep: started through the wake command when a player joins, stopped when
// nobody plays, with real backends that the test's own wake program starts and stops.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, runCorvane, startCorvane } from './support/corvane.mjs';
import { endAllClients, login, ping, waitForEnd } from './support/game.mjs';
import { frame, handshake, mcString, varInt } from './support/handshake.mjs';
import { RawClient, freePort, httpRequest } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TOKEN = 'sleeping token';
const STARTING = '\u00a7eStarting\u2026 join again in a moment';
const WAIT = { timeoutMs: 20_000 };

// The wake program: notes each call, then starts the server's backend in the
// background (listening after a delay) or kills it; a server's "mode" file makes it
// fail or hang instead.
function writeWakeProgram(dir) {
  const program = path.join(dir, 'wake');
  writeFileSync(program, `#!/bin/sh
dir=${dir}
echo "$1 $2 $CORVANE_SERVER" >> "$dir/calls"
case "$(cat "$dir/mode-$2" 2>/dev/null)" in
  fail) echo "unit $2 not found"; exit 3 ;;
  hang) echo $$ > "$dir/hang-$2"; echo "waiting for $2"; sleep 1000 ;;
esac
if [ "$1" = start ]; then
  ${process.execPath} ${path.join(here, 'support/wake_backend.mjs')} $(cat "$dir/kind-$2") $(cat "$dir/port-$2") 3000 "$dir/record-$2" >/dev/null 2>&1 &
  echo $! > "$dir/pid-$2"
  echo "started $2"
else
  kill "$(cat "$dir/pid-$2")"
fi
`);
  chmodSync(program, 0o755);
  return program;
}

describe('servers that sleep', { timeout: 180_000 }, () => {
  let corvane;
  let dir;
  let port;
  let adminPort;
  let wake;

  const file = (name) => path.join(dir, name);
  const calls = () => (existsSync(file('calls')) ? readFileSync(file('calls'), 'utf8').trim().split('\n') : []);
  const record = (server) => (existsSync(file(`record-${server}`)) ? readFileSync(file(`record-${server}`)) : Buffer.alloc(0));
  const admin = async (urlPath) => {
    const reply = await httpRequest(adminPort, 'GET', urlPath, { headers: { authorization: `Bearer ${TOKEN}` } });
    assert.equal(reply.status, 200, reply.body);
    return reply.body;
  };
  const stateOf = async (server) => JSON.parse(await admin('/api/overview')).servers.find((s) => s.name === server).state;

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-'));
    wake = writeWakeProgram(dir);
    const servers = [];
    for (const [name, kind, extra] of [
      ['world', 'game', { sleep_after_secs: 3 }],
      ['vault', 'raw', { sleep_after_secs: 600 }],
      ['broken', 'game', { sleep_after_secs: 600, start_timeout_secs: 5 }],
      ['stuck', 'game', { sleep_after_secs: 600, start_timeout_secs: 2 }],
      ['slow', 'game', { sleep_after_secs: 600, start_timeout_secs: 60 }],
    ]) {
      const backendPort = await freePort();
      writeFileSync(file(`port-${name}`), String(backendPort));
      writeFileSync(file(`kind-${name}`), kind);
      servers.push({ name, domains: [`${name}.example`], addresses: [`127.0.0.1:${backendPort}`], ...extra });
    }
    writeFileSync(file('mode-broken'), 'fail');
    writeFileSync(file('mode-stuck'), 'hang');
    writeFileSync(file('mode-slow'), 'hang');
    ({ corvane, port, adminPort } = await startCorvane({
      bind: ANY_PORT, admin_bind: ANY_PORT, probe_interval_secs: 1, extended_metrics: true, shutdown_grace_secs: 30, servers,
    }, { dir, args: ['-debug', '-wake-command', wake], env: { CORVANE_ADMIN_TOKEN: TOKEN } }));
  });

  after(async () => {
    endAllClients();
    await stopAll();
    for (const name of ['world', 'vault', 'broken', 'stuck', 'slow']) {
      try { process.kill(Number(readFileSync(file(`pid-${name}`), 'utf8'))); } catch { /* not started, or gone */ }
      // A start left hanging when Corvane ended: its whole process group.
      try { process.kill(-Number(readFileSync(file(`hang-${name}`), 'utf8')), 'SIGKILL'); } catch { /* none, or gone */ }
    }
    rmSync(dir, { recursive: true, force: true });
  });

  test('servers found down at the start are asleep, and a ping does not wake one', async () => {
    await corvane.waitForLog('backend down', { server: 'world' });
    for (let i = 0; i < 50 && (await stateOf('world')) !== 'asleep'; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(await stateOf('world'), 'asleep');
    const status = await ping(port, 'world.example');
    assert.equal(status.description.text, '\u00a7cworld is offline');
    assert.deepEqual(calls(), []);
  });

  test('two logins at once start the server once; pings meanwhile say it is starting; both go through', async () => {
    const first = login(port, 'world.example', 'Ann');
    const second = login(port, 'world.example', 'Ben');
    await corvane.waitForLog('starting server', { server: 'world' });
    const status = await ping(port, 'world.example');
    assert.equal(status.description.text, STARTING);
    assert.equal(await stateOf('world'), 'starting');
    const [a, b] = await Promise.all([first, second]);
    assert.ok(a.joined && b.joined);
    assert.deepEqual(calls(), ['start world world']);
    const started = await corvane.waitForLog('server started', { server: 'world' });
    assert.ok(Number(started.attrs.after_ms) >= 3000, started.line);
    assert.match(record('world').toString(), /login Ann\nlogin Ben\n|login Ben\nlogin Ann\n/);
    assert.equal(await stateOf('world'), 'up');
    const metrics = await admin('/metrics');
    assert.match(metrics, /corvane_server_state\{server="world",state="up"\} 1\n/);
    assert.match(metrics, /corvane_server_starts_total\{server="world",result="ok"\} 1\n/);
    a.joined.end();
    b.joined.end();
    await Promise.all([waitForEnd(a.joined), waitForEnd(b.joined)]);
  });

  test('a server nobody plays on is stopped after sleep_after_secs, and the next login starts it again', async () => {
    const stopped = await corvane.waitForLog('stopping idle server', { server: 'world' }, WAIT);
    assert.ok(Number(stopped.attrs.idle_secs) >= 3, stopped.line);
    for (let i = 0; i < 100 && (await stateOf('world')) !== 'asleep'; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(await stateOf('world'), 'asleep');
    assert.deepEqual(calls(), ['start world world', 'stop world world']);
    const again = await login(port, 'world.example', 'Cat');
    assert.ok(again.joined);
    assert.deepEqual(calls(), ['start world world', 'stop world world', 'start world world']);
    again.joined.end();
  });

  test('a held login reaches the backend byte for byte', async () => {
    // The handshake, the Login Start and bytes behind them, in one write.
    const sent = Buffer.concat([
      handshake({ host: 'vault.example', nextState: 2 }),
      frame(Buffer.concat([varInt(0), mcString('Dora'), Buffer.alloc(16, 9)])),
      Buffer.from('and the rest of the stream'),
    ]);
    const client = await RawClient.connect(port);
    client.write(sent);
    await corvane.waitForLog('server started', { server: 'vault' }, WAIT);
    // Each connection the backend took has a record of its own: the health probes' too.
    const player = () => readdirSync(dir).filter((f) => f.startsWith('record-vault.')).map((f) => readFileSync(file(f)))
      .find((bytes) => bytes.subarray(0, 16).equals(sent.subarray(0, 16)));
    for (let i = 0; i < 100 && (player()?.length ?? 0) < sent.length; i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(player(), sent);
    client.destroy();
  });

  test('a start that fails gives the offline message, and the next start waits for the pause', async () => {
    const refused = await login(port, 'broken.example', 'Eve');
    assert.equal(refused.disconnect, '\u00a7cbroken is offline');
    await corvane.waitForLog('starting server failed', { server: 'broken', err: 'exit status 3: unit broken not found' });
    await corvane.waitForLog('wake command output', { server: 'broken', output: 'unit broken not found' });
    // Within the pause: refused at once, no new start.
    assert.equal((await login(port, 'broken.example', 'Fay')).disconnect, '\u00a7cbroken is offline');
    assert.equal(calls().filter((c) => c.startsWith('start broken')).length, 1);
    const before = corvane.records().filter((r) => r.msg === 'starting server' && r.attrs.server === 'broken').length;
    await new Promise((r) => setTimeout(r, 5200));
    await login(port, 'broken.example', 'Gus');
    const after = corvane.records().filter((r) => r.msg === 'starting server' && r.attrs.server === 'broken').length;
    assert.equal(after, before + 1);
    assert.match(await admin('/metrics'), /corvane_server_starts_total\{server="broken",result="failed"\} 2\n/);
  });

  test('a start that hangs is killed at start_timeout_secs and tried again after the pause', async () => {
    const held = await login(port, 'stuck.example', 'Hal');
    assert.ok(held.disconnect === STARTING || held.disconnect === '\u00a7cstuck is offline', held.disconnect);
    await corvane.waitForLog('starting server failed', { server: 'stuck', err: 'timed out after 2s: waiting for stuck' }, WAIT);
    await new Promise((r) => setTimeout(r, 2200));
    const again = login(port, 'stuck.example', 'Ivy');
    await corvane.waitForLine((line) => line.includes('msg="starting server"') && line.includes('server=stuck'),
      { from: corvane.lines.stderr.findLastIndex((l) => l.includes('starting server failed')) + 1, what: 'a second start' });
    await again;
    assert.equal(calls().filter((c) => c.startsWith('start stuck')).length, 2);
    assert.match(await admin('/metrics'), /corvane_server_starts_total\{server="stuck",result="timeout"\} [12]\n/);
  });

  test('a stop request answers every held player at once, whatever the grace', async () => {
    const held = login(port, 'slow.example', 'Jay');
    await corvane.waitForLog('starting server', { server: 'slow' });
    const stopped = Date.now();
    corvane.signalIfRunning('SIGTERM');
    assert.equal((await held).disconnect, STARTING);
    // Long before the start's own 60 seconds, or the 30 of the grace.
    assert.ok(Date.now() - stopped < 10_000);
    await corvane.waitForExit(20_000);
  });
});

describe('the wake command and the configuration', { timeout: 60_000 }, () => {
  let dir;
  before(() => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-'));
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  const check = async (servers, args = []) => {
    const configPath = path.join(dir, 'check.json');
    writeFileSync(configPath, JSON.stringify({ bind: ANY_PORT, servers }));
    const child = await runCorvane([...args, '-check', '-config', configPath], { cwd: dir });
    return { code: child.exitCode, text: child.lines.stderr.join('\n') + child.lines.stdout.join('\n') };
  };
  const server = (extra) => ({ name: 'world', domains: ['world.example'], addresses: ['127.0.0.1:1'], ...extra });

  test('sleep_after_secs needs -wake-command and a name the program can take; the file never names a program', async () => {
    const cases = [
      [[server({ sleep_after_secs: 60 })], [], 1, 'server \\"world\\" sets sleep_after_secs but no -wake-command was given'],
      [[server({ sleep_after_secs: 60 })], ['-wake-command', '/bin/true'], 0, 'configuration ok: servers=1'],
      [[server({ name: '-rf', sleep_after_secs: 60 })], ['-wake-command', '/bin/true'], 1, 'cannot be passed to the wake command'],
      [[server({ start_timeout_secs: 5, starting_motd: 'soon' })], [], 0, 'configuration ok: servers=1'],
      [[server({ wake_command: '/bin/sh' })], ['-wake-command', '/bin/true'], 1, 'wake_command'],
      [[server({})], ['-wake-command', 'bin/true'], 1, 'bin/true: not an absolute path'],
    ];
    for (const [servers, args, code, text] of cases) {
      const outcome = await check(servers, args);
      assert.equal(outcome.code, code, `${JSON.stringify(servers)} ${args}: ${outcome.text}`);
      assert.ok(outcome.text.includes(text), `${JSON.stringify(servers)} ${args}: ${outcome.text}`);
    }
  });
});
