// Start-up of the corvane process: command line, env file, starter configuration and
// the fatal configuration errors, each run in a fresh working directory.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, describe, test } from 'node:test';

import { ANY_PORT, Corvane, corvaneBinary, corvaneEnv, runCorvane, startCorvane } from './support/corvane.mjs';
import { ping } from './support/game.mjs';
import { LOOPBACK, RawClient, freePort, httpRequest } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

// Files are created with the mode corvane asks for, less the umask; a strict umask in
// the caller's shell must not fail the 0644 check.
process.umask(0o022);

const dirs = [];

function freshDir(files = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-'));
  dirs.push(dir);
  for (const [name, content] of Object.entries(files)) {
    if (content === null) mkdirSync(path.join(dir, name));
    else writeFileSync(path.join(dir, name), content);
  }
  return dir;
}

afterEach(stopAll);
after(() => {
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

const STARTER = '{\n  "bind": ":25565",\n  "admin_bind": ":8080",\n  "servers": []\n}\n';
const TIME = String.raw`time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d)`;

function usage(configDefault = 'corvane.json') {
  return [
    `Usage of ${corvaneBinary}:`,
    '  -check',
    '    \tcheck the configuration and exit',
    '  -config string',
    `    \tconfig file (default "${configDefault}")`,
    '  -debug',
    '    \tverbose logging',
    '  -env string',
    '    \tenv file with CORVANE_ADMIN_TOKEN (default ".env")',
    '  -version',
    '    \tprint the version and exit',
    '  -wake-command string',
    '    \tprogram that starts and stops the servers that sleep (an absolute path)',
    '',
  ].join('\n');
}

describe('first start', () => {
  test('writes the starter configuration and loads it', async () => {
    assert.equal(Buffer.byteLength(STARTER), 65);
    const dir = freshDir();
    const corvane = new Corvane([], { cwd: dir });
    // The starter binds :25565, which another program may hold: either outcome is a
    // correct start once the starter has been written and loaded.
    const outcome = await corvane.waitForLine(/ msg="corvane listening" | msg=listen /, { what: 'listening or listen error' });

    const written = path.join(dir, 'corvane.json');
    assert.equal(readFileSync(written, 'utf8'), STARTER);
    assert.equal(statSync(written).mode & 0o777, 0o644);
    const wrote = corvane.lines.stderr.filter((l) => l.includes('wrote a starter config'));
    assert.equal(wrote.length, 1);
    assert.match(wrote[0], new RegExp(`^${TIME} level=INFO msg="wrote a starter config" path=corvane.json$`));

    if (outcome.includes('corvane listening')) {
      assert.match(outcome, new RegExp(`^${TIME} level=INFO msg="corvane listening" addr=:25565 servers=0$`));
      assert.deepEqual(await corvane.stop('SIGTERM'), { code: 0, signal: null });
    } else {
      assert.match(outcome, new RegExp(`^${TIME} level=ERROR msg=listen addr=:25565 err=`));
      assert.equal((await corvane.waitForExit()).code, 1);
    }
    assert.deepEqual(readdirSync(dir), ['corvane.json']);
  });
});

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

describe('command line', () => {
  const versionCases = [
    { name: 'in an empty directory', args: ['-version'] },
    // Neither read nor replaced: -version stops before the configuration is looked at.
    { name: 'beside an invalid configuration', args: ['-version'], files: { 'corvane.json': '{' } },
    // An empty -env names no file, so the unreadable default is never opened.
    { name: 'with -env= beside an unreadable .env', args: ['-env=', '-version'], files: { '.env': null } },
  ];
  for (const c of versionCases) {
    test(`-version ${c.name} prints the version line and touches no file`, async () => {
      const dir = freshDir(c.files);
      const before = readdirSync(dir).sort();
      const corvane = await runCorvane(c.args, { cwd: dir });
      assert.equal(corvane.exitCode, 0, corvane.describe());
      assert.equal(corvane.stdout, 'corvane v0.1.0\n');
      assert.equal(corvane.stderr, '');
      assert.deepEqual(readdirSync(dir).sort(), before);
      for (const [name, content] of Object.entries(c.files ?? {})) {
        if (content !== null) assert.equal(readFileSync(path.join(dir, name), 'utf8'), content, `${name} left as it was`);
      }
    });
  }

  const usageCases = [
    { name: 'an undefined flag', args: ['-nope'], code: 2, first: 'flag provided but not defined: -nope\n' },
    // A stray word ends the options; an option after it would otherwise be ignored, and
    // the program serve on the defaults instead of checking.
    {
      name: 'an option after a stray word',
      args: ['extra-arg', '-check', '-config', 'x.json'],
      code: 2,
      first: 'flag after argument: -check\n',
    },
    {
      // The default .env is still loaded: its CORVANE_CONFIG shows as -config's default.
      name: '-env without its value',
      args: ['-env'],
      files: { '.env': 'CORVANE_CONFIG=from-env.json\n' },
      code: 2,
      first: 'flag needs an argument: -env\n',
      configDefault: 'from-env.json',
    },
    { name: '-h', args: ['-h'], code: 0, first: '' },
    { name: '-help', args: ['-help'], code: 0, first: '' },
    { name: '-h with CORVANE_CONFIG set', args: ['-h'], env: { CORVANE_CONFIG: 'elsewhere.json' }, code: 0, first: '', configDefault: 'elsewhere.json' },
    // An empty variable counts as unset.
    { name: '-h with CORVANE_CONFIG empty', args: ['-h'], env: { CORVANE_CONFIG: '' }, code: 0, first: '' },
  ];
  for (const c of usageCases) {
    test(`${c.name} exits ${c.code} with the usage listing`, async () => {
      const dir = freshDir(c.files);
      const before = readdirSync(dir).sort();
      const corvane = await runCorvane(c.args, { cwd: dir, env: corvaneEnv(c.env) });
      assert.equal(corvane.exitCode, c.code);
      assert.equal(corvane.stderr, c.first + usage(c.configDefault));
      assert.equal(corvane.stdout, '');
      assert.deepEqual(readdirSync(dir).sort(), before, 'no starter config on a command-line exit');
    });
  }
});

describe('fatal start-up errors exit 1', () => {
  const cases = [
    {
      // Loaded before the options are looked at, so -version does not escape it.
      name: 'an env file that cannot be read',
      files: { '.env': null },
      args: ['-version'],
      line: /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d ERROR reading env file err=\S/,
      stderrLines: 1,
    },
    {
      name: 'an env file that cannot be read, without options',
      files: { '.env': null },
      args: [],
      line: /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d ERROR reading env file err=\S/,
      stderrLines: 1,
    },
    {
      name: 'an unknown configuration key',
      files: { 'corvane.json': '{"bindx": 1}' },
      line: new RegExp(`^${TIME} level=ERROR msg="loading config" err="corvane\\.json: json: unknown field \\\\"bindx\\\\""$`),
      stderrLines: 1,
      unchanged: { 'corvane.json': '{"bindx": 1}' },
    },
    {
      name: 'an empty configuration file',
      files: { 'corvane.json': '' },
      line: new RegExp(`^${TIME} level=ERROR msg="loading config" err="corvane\\.json: .+"$`),
      stderrLines: 1,
      unchanged: { 'corvane.json': '' },
    },
    {
      // Missing directories are not created.
      name: 'a configuration path in a missing directory',
      args: ['-config', 'missing/corvane.json'],
      line: new RegExp(`^${TIME} level=ERROR msg="writing starter config" path=missing/corvane.json err=\\S`),
      stderrLines: 1,
      entries: [],
    },
    {
      // Not missing but unusable: nothing is written, and the read reports why.
      name: 'a configuration path under a regular file',
      files: { afile: 'not a directory\n' },
      args: ['-config', 'afile/x.json'],
      line: new RegExp(`^${TIME} level=ERROR msg="loading config" err=\\S`),
      stderrLines: 1,
      unchanged: { afile: 'not a directory\n' },
      entries: ['afile'],
    },
    {
      name: 'the configuration named by CORVANE_CONFIG in the env file',
      files: { '.env': 'CORVANE_CONFIG=custom.json\n', 'custom.json': '{"bindx": 1}' },
      line: new RegExp(`^${TIME} level=ERROR msg="loading config" err="custom\\.json: json: unknown field \\\\"bindx\\\\""$`),
      stderrLines: 1,
      entries: ['.env', 'custom.json'],
    },
    {
      name: '-config over CORVANE_CONFIG from the env file',
      files: { '.env': 'CORVANE_CONFIG=custom.json\n', 'other.json': '{"bindx": 1}' },
      args: ['-config', 'other.json'],
      line: new RegExp(`^${TIME} level=ERROR msg="loading config" err="other\\.json: json: unknown field \\\\"bindx\\\\""$`),
      stderrLines: 1,
      entries: ['.env', 'other.json'],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const dir = freshDir(c.files);
      const corvane = await runCorvane(c.args ?? [], { cwd: dir });
      assert.equal(corvane.exitCode, 1, corvane.describe());
      assert.equal(corvane.stdout, '');
      assert.equal(corvane.lines.stderr.length, c.stderrLines, corvane.stderr);
      assert.match(corvane.lines.stderr[0], c.line);
      for (const [name, content] of Object.entries(c.unchanged ?? {})) {
        assert.equal(readFileSync(path.join(dir, name), 'utf8'), content, `${name} left as it was`);
      }
      if (c.entries) assert.deepEqual(readdirSync(dir).sort(), c.entries);
    });
  }
});

describe('serving start', () => {
  test('-config wins over CORVANE_CONFIG in the environment', async () => {
    const dir = freshDir({ 'bad.json': '{"bindx": 1}' });
    const config = { bind: ANY_PORT, servers: [] };
    const env = { CORVANE_CONFIG: path.join(dir, 'bad.json') };
    const { corvane } = await startCorvane(config, { dir, file: 'good.json', env });
    await corvane.waitForLog('corvane listening', { addr: config.bind, servers: 0 });
    assert.deepEqual(await corvane.stop('SIGTERM'), { code: 0, signal: null });
  });

  // Suites and operators that bind port 0 learn the port from the log; a port of the
  // configuration's own leaves both lines as they always were.
  test('a bind to port 0 names the port bound in its listening line, and that port serves', async () => {
    for (const anyPort of [true, false]) {
      const [bind, adminBind] = anyPort
        ? [ANY_PORT, ':0']
        : [`${LOOPBACK}:${await freePort()}`, `${LOOPBACK}:${await freePort()}`];
      const token = 'startup suite token';
      const { corvane, port, adminPort } = await startCorvane(
        { bind, admin_bind: adminBind, servers: [] },
        { dir: freshDir(), env: { CORVANE_ADMIN_TOKEN: token } });
      const lines = corvane.records().filter((r) => r.level === 'INFO').map((r) => r.line);
      const portField = (bound) => (anyPort ? ` port=${bound}` : '');
      assert.match(lines[0], new RegExp(`^${TIME} level=INFO msg="admin listening" addr=${escapeRegExp(adminBind)}${portField(adminPort)}$`));
      assert.match(lines[1], new RegExp(`^${TIME} level=INFO msg="corvane listening" addr=${escapeRegExp(bind)} servers=0${portField(port)}$`));
      if (anyPort) {
        assert.ok(port > 0 && adminPort > 0 && port !== adminPort, `ports ${port} and ${adminPort}`);
      } else {
        assert.deepEqual([port, adminPort], [bind, adminBind].map((addr) => Number(addr.split(':')[1])));
      }

      assert.equal((await ping(port, 'nowhere.example')).version.name, 'Corvane');
      const reply = await httpRequest(adminPort, 'GET', '/api/overview', { headers: { authorization: `Bearer ${token}` } });
      assert.equal(reply.status, 200, reply.body);
      assert.deepEqual(await corvane.stop('SIGTERM'), { code: 0, signal: null });
    }
  });

  test('a players\' port held by another socket ends it with status 1, after the listen record', async () => {
    const dir = freshDir();
    // A port known before the start, for the holder to take.
    const port = await freePort();
    const bind = `${LOOPBACK}:${port}`;
    writeFileSync(path.join(dir, 'corvane.json'), JSON.stringify({ bind, servers: [] }));
    const holder = net.createServer();
    await new Promise((resolve, reject) => {
      holder.once('error', reject);
      holder.listen(port, LOOPBACK, resolve);
    });
    try {
      // The process ends without destructors: the record gets out only if the log is
      // written out before it does.
      const corvane = await runCorvane(['-config', 'corvane.json'], { cwd: dir });
      assert.equal(corvane.exitCode, 1, corvane.describe());
      const record = corvane.records().find((r) => r.msg === 'listen');
      assert.ok(record, corvane.describe());
      assert.equal(record.level, 'ERROR');
      assert.equal(record.attrs.addr, bind);
    } finally {
      await new Promise((resolve) => holder.close(resolve));
    }
  });

  // A legacy server-list ping is refused with a DEBUG record, which only -debug lets through.
  for (const debug of [false, true]) {
    const name = debug ? 'with -debug a refused handshake is logged at DEBUG' : 'without -debug no DEBUG record is written';
    test(name, async () => {
      // Without -config: the corvane.json in its folder.
      const config = { bind: ANY_PORT, servers: [] };
      const { corvane, port } = await startCorvane(config, { dir: freshDir(), configArg: false, args: debug ? ['-debug'] : [] });

      const client = await RawClient.connect(port);
      client.socket.end(Buffer.from([0xfe, 0x01]));
      if (debug) {
        const record = await corvane.waitForLog('bad handshake', { remote: LOOPBACK, err: 'legacy ping' });
        assert.equal(record.level, 'DEBUG');
      }
      // The proxy logs before it closes, so once the close is in any record is written.
      await client.waitForClose('close of the refused connection');
      assert.deepEqual(await corvane.stop('SIGTERM'), { code: 0, signal: null });

      assert.ok(corvane.records().some((r) => r.msg === 'shutting down'), corvane.describe());
      assert.equal(corvane.lines.stderr.some((l) => / level=DEBUG /.test(l)), debug, corvane.describe());
    });
  }
});
