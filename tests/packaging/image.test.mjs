// The container image, built by scripts/image around the binary under test. Containers
// cannot be run here, so the test does what a container runtime would: it creates a
// container, mounts its root, and runs the image's entrypoint in it with chroot as the
// image's user, with the image's environment and the configuration in its volume. A
// real game client then pings and joins a real backend through it, and a save through
// the admin API proves the configuration folder writable by that user.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chownSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { corvaneBinary, parseRecord } from '../e2e/support/corvane.mjs';
import { GameServer, endAllClients, login, ping } from '../e2e/support/game.mjs';
import { LOOPBACK, freePort, httpRequest } from '../e2e/support/net.mjs';
import { Child, stopAll } from '../e2e/support/process.mjs';

const source = process.env.CORVANE_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const TOKEN = 'image-test-token';

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stderr}`);
  return result.stdout.trim();
}

// Why the test cannot run here, or null.
function cannotRun() {
  if (spawnSync('podman', ['--version']).status !== 0) return 'podman not found (scripts/install-deps image installs it)';
  if (process.getuid?.() !== 0) return 'chroot needs root';
  // Sanitizer runtimes read /proc, which a container root lacks.
  if (/lib[at]san/.test(spawnSync('ldd', [corvaneBinary], { encoding: 'utf8' }).stdout)) {
    return 'sanitizer build: the image test runs on the release build';
  }
  return null;
}

function waitForRecord(child, msg, attrs = {}) {
  const accepts = (line) => {
    const record = parseRecord(line);
    return record?.msg === msg && Object.entries(attrs).every(([k, v]) => record.attrs[k] === String(v));
  };
  return child.waitForLine(accepts, { what: `${msg} ${JSON.stringify(attrs)}` });
}

const reason = cannotRun();

describe('container image', { timeout: 240_000, skip: reason ?? false }, () => {
  const tag = `localhost/corvane-test:${process.pid}`;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-image-'));
  let image;
  let container;
  let root;
  let backend;

  // Builds the image as `tag`, with SOURCE as given (none by default).
  const build = (name, SOURCE = '') => spawnSync('bash', [path.join(source, 'scripts/image'), corvaneBinary, name], {
    encoding: 'utf8',
    env: { ...process.env, SOURCE, CORVANE_IMAGE_CONTEXT: path.join(dir, `context-${name.replace(/\W/g, '_')}`) },
  });
  const built = (name, SOURCE) => {
    const result = build(name, SOURCE);
    assert.equal(result.status, 0, result.stderr);
    return JSON.parse(run('podman', ['image', 'inspect', name]))[0];
  };
  const others = [];

  before(() => {
    image = built(tag);
    container = run('podman', ['create', tag]);
    root = run('podman', ['mount', container]);
  });

  after(async () => {
    endAllClients();
    backend?.close();
    await stopAll();
    if (container) {
      spawnSync('podman', ['umount', container]);
      spawnSync('podman', ['rm', '-f', container]);
    }
    spawnSync('podman', ['rmi', '-f', tag, ...others]);
    rmSync(dir, { recursive: true, force: true });
  });

  test('the image describes itself: user, volume, ports, stop signal, labels', () => {
    const { Config: config } = image;
    assert.match(config.User, /^[1-9]\d*:[1-9]\d*$/, 'a numeric non-root user');
    assert.deepEqual(Object.keys(config.Volumes), ['/etc/corvane']);
    assert.deepEqual(Object.keys(config.ExposedPorts).sort(), ['25565/tcp', '8080/tcp']);
    assert.equal(config.StopSignal, 'SIGTERM');
    assert.ok(config.Env.includes('CORVANE_CONFIG=/etc/corvane/corvane.json'));
    const version = run(corvaneBinary, ['-version']).replace(/^corvane v/, '');
    assert.equal(config.Labels['org.opencontainers.image.version'], version);
    assert.equal(config.Labels['org.opencontainers.image.licenses'], 'Apache-2.0');
    assert.ok(!('org.opencontainers.image.source' in config.Labels), 'no source label without SOURCE');
  });

  test('a rebuild of the same tree gives the same image; SOURCE labels it with an address only', () => {
    const again = `${tag}-again`;
    const labelled = `${tag}-labelled`;
    others.push(again, labelled);
    assert.equal(built(again).Id, image.Id);

    const url = 'https://example.org/corvane.git';
    assert.equal(built(labelled, url).Config.Labels['org.opencontainers.image.source'], url);
    const refused = build(`${tag}-path`, source);
    assert.equal(refused.status, 2, 'a path of the build machine is refused');
    assert.match(refused.stderr, /SOURCE must be an address/);
  });

  test('the configuration folder ships the example and belongs to the user', () => {
    const [uid, gid] = image.Config.User.split(':').map(Number);
    const folder = path.join(root, image.Config.WorkingDir);
    assert.deepEqual([statSync(folder).uid, statSync(folder).gid], [uid, gid]);
    const example = path.join(root, 'etc/corvane/corvane.json');
    assert.equal(readFileSync(example, 'utf8'), readFileSync(path.join(source, 'packaging/corvane.json'), 'utf8'));
    assert.equal(statSync(example).uid, uid);
    assert.match(readFileSync(path.join(root, 'etc/passwd'), 'utf8'), new RegExp(`^corvane:x:${uid}:${gid}:`, 'm'));
  });

  test('its entrypoint serves a real client as the image user', async () => {
    backend = await GameServer.start({ motd: 'Backend in a box' });
    const { Config: config } = image;
    const [uid, gid] = config.User.split(':').map(Number);
    const players = await freePort();
    const admin = await freePort();
    const configPath = path.join(root, 'etc/corvane/corvane.json');
    const settings = {
      bind: `${LOOPBACK}:${players}`,
      admin_bind: `${LOOPBACK}:${admin}`,
      probe_interval_secs: 1,
      servers: [{ name: 'lobby', domains: ['play.example.com'], addresses: [backend.address] }],
    };
    writeFileSync(configPath, JSON.stringify(settings));
    chownSync(configPath, uid, gid);

    // Exactly the image's environment, and the token as an operator passes it.
    const env = Object.fromEntries([...config.Env, `CORVANE_ADMIN_TOKEN=${TOKEN}`].map((e) => e.split(/=(.*)/s).slice(0, 2)));
    const command = [...config.Entrypoint, ...(config.Cmd ?? [])];
    assert.ok(existsSync(path.join(root, command[0])), `${command[0]} in the image`);
    const corvane = new Child('corvane in the image', 'chroot', [`--userspec=${uid}:${gid}`, root, ...command], { env });
    await waitForRecord(corvane, 'backend up', { server: 'lobby' });

    const status = await ping(players, 'play.example.com');
    assert.equal(status.description.text, backend.motd);
    const { joined } = await login(players, 'play.example.com', 'Boxed');
    assert.ok(joined, 'the player joined through the image');
    await backend.waitForLogin('Boxed');
    joined.end();

    const reply = await httpRequest(admin, 'PUT', '/api/config', {
      headers: { authorization: `Bearer ${TOKEN}` },
      body: JSON.stringify({ ...settings, unknown_motd: 'Saved in the volume' }),
    });
    assert.equal(reply.status, 200, reply.body);
    assert.equal(JSON.parse(readFileSync(configPath, 'utf8')).unknown_motd, 'Saved in the volume');

    corvane.signalIfRunning(config.StopSignal);
    assert.deepEqual(await corvane.waitForExit(), { code: 0, signal: null });
  });
});
