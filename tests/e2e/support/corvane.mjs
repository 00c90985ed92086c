// Running the corvane binary and reading its structured log lines.
import { existsSync, mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Child } from './process.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export const corvaneBinary = process.env.CORVANE_BINARY || path.resolve(here, '../../../build/corvane');

if (!existsSync(corvaneBinary)) {
  throw new Error(`corvane binary not found at ${corvaneBinary}; build it or set CORVANE_BINARY`);
}

// The test runner's environment without the variables corvane reads, so that a
// developer's own settings cannot leak into a test.
export function corvaneEnv(extra = {}) {
  const env = { ...process.env };
  delete env.CORVANE_CONFIG;
  delete env.CORVANE_ADMIN_TOKEN;
  return { ...env, ...extra };
}

export class Corvane extends Child {
  // `prefix` is a command that runs corvane in its place (taskset, prlimit, ip netns
  // exec), so that the child's pid is still corvane's. `binary` runs another copy of
  // the program.
  constructor(args, { cwd, env = corvaneEnv(), prefix = [], name = 'corvane', binary = corvaneBinary } = {}) {
    const [command, ...rest] = [...prefix, binary, ...args];
    super(name, command, rest, { cwd, env });
  }

  // Waits for a record with message `msg` whose attributes include `attrs` (compared
  // as decoded text) and gives the parsed record.
  async waitForLog(msg, attrs = {}, options = {}) {
    const accepts = (line) => recordMatches(parseRecord(line), msg, attrs);
    const what = `a log record msg=${JSON.stringify(msg)} ${JSON.stringify(attrs)}`;
    return parseRecord(await this.waitForLine(accepts, { what, ...options }));
  }

  // The players' port, from the "corvane listening" record: the port it names when the
  // bind left the port to the system, else the one of its address. Waits for the record.
  async playersPort() {
    return listeningPort(await this.waitForLog('corvane listening'));
  }

  // Records logged so far, parsed; lines that are not records are left out.
  records() {
    return this.lines.stderr.map(parseRecord).filter(Boolean);
  }

  // Sends `signal`, then waits for the exit.
  async stop(signal = 'SIGTERM') {
    this.signalIfRunning(signal);
    return this.waitForExit();
  }
}

// Starts corvane serving on `config`, written as JSON to `file` in `dir` (a fresh
// temporary folder unless given; the caller removes it) and named with -config. Binding
// port 0 ("127.0.0.1:0", see ANY_PORT) leaves the port to the system, and the ports
// bound are read back from the log, so that no port is chosen ahead and lost to another
// test in between. Options:
//   args      flags before -config (-debug)
//   env       added to corvaneEnv(); envFile: text written as .env beside the file
//   config    undefined: the file is already there (a restart on what was saved)
//   configArg false: no -config, corvane looks for corvane.json in its folder itself
//   prefix, name, binary: as for Corvane
//   waitFor   the message waited for before this gives the process (default
//             "corvane listening", after which both listeners are open); null: none,
//             and no ports (corvane.playersPort() waits for the players' one)
// Gives { corvane, dir, configPath, port, adminPort, listening }: the ports logged by
// the time the record waited for (`listening`) came, undefined for a listener that has
// not opened (no admin server).
export async function startCorvane(config, options = {}) {
  const { args = [], env = {}, envFile, configArg = true, prefix, name, binary, waitFor = 'corvane listening' } = options;
  const dir = options.dir ?? mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-'));
  const configPath = path.join(dir, options.file ?? 'corvane.json');
  if (config !== undefined) writeFileSync(configPath, JSON.stringify(config, null, 2));
  if (envFile !== undefined) writeFileSync(path.join(dir, '.env'), envFile);
  const corvane = new Corvane([...args, ...(configArg ? ['-config', configPath] : [])], {
    cwd: dir,
    env: corvaneEnv(env),
    prefix,
    name,
    binary,
  });
  const started = { corvane, dir, configPath };
  if (waitFor === null) return started;
  started.listening = await corvane.waitForLog(waitFor);
  // Logged before the players' line, when the admin server started at all.
  const records = corvane.records();
  const players = records.find((r) => r.msg === 'corvane listening');
  const admin = records.find((r) => r.msg === 'admin listening');
  started.port = players && listeningPort(players);
  started.adminPort = admin && listeningPort(admin);
  return started;
}

// A loopback address whose port the system chooses.
export const ANY_PORT = '127.0.0.1:0';

// The port a "listening" record names: its own port field, else the one of its address.
function listeningPort(record) {
  return Number(record.attrs.port ?? record.attrs.addr.slice(record.attrs.addr.lastIndexOf(':') + 1));
}

// Runs corvane to its end and gives the finished Child.
export async function runCorvane(args, options) {
  const child = new Corvane(args, options);
  await child.waitForExit();
  return child;
}

function recordMatches(record, msg, attrs) {
  if (!record || record.msg !== msg) return false;
  return Object.entries(attrs).every(([key, value]) => record.attrs[key] === String(value));
}

// Parses one "key=value key=value ..." record into { line, time, level, msg, attrs },
// undoing the logger's quoting; null when the line is not a record.
export function parseRecord(line) {
  const fields = [];
  let i = 0;
  while (i < line.length) {
    const eq = line.indexOf('=', i);
    if (eq < 0) return null;
    const key = line.slice(i, eq);
    if (!/^[a-z_]+$/.test(key)) return null;
    i = eq + 1;
    let value;
    if (line[i] === '"') {
      const end = closingQuote(line, i);
      if (end < 0) return null;
      value = unquote(line.slice(i, end + 1));
      i = end + 1;
    } else {
      const space = line.indexOf(' ', i);
      const end = space < 0 ? line.length : space;
      value = line.slice(i, end);
      i = end;
    }
    fields.push([key, value]);
    if (i < line.length) {
      if (line[i] !== ' ') return null;
      i += 1;
    }
  }
  if (fields.length < 3 || fields[0][0] !== 'time' || fields[1][0] !== 'level' || fields[2][0] !== 'msg') {
    return null;
  }
  return {
    line,
    time: fields[0][1],
    level: fields[1][1],
    msg: fields[2][1],
    attrs: Object.fromEntries(fields.slice(3)),
  };
}

function closingQuote(text, open) {
  for (let i = open + 1; i < text.length; i++) {
    if (text[i] === '\\') i += 1;
    else if (text[i] === '"') return i;
  }
  return -1;
}

const simpleEscapes = { a: '\x07', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t', v: '\v', '\\': '\\', '"': '"' };

// Decodes a double-quoted text with backslash escapes (\n, \xNN, \uNNNN, \UNNNNNNNN).
// \xNN stands for one byte, so the bytes are gathered first and decoded as UTF-8 last.
export function unquote(quoted) {
  const body = quoted.slice(1, -1);
  const bytes = [];
  const pushText = (text) => bytes.push(...Buffer.from(text, 'utf8'));
  for (let i = 0; i < body.length; i++) {
    const c = String.fromCodePoint(body.codePointAt(i));
    if (c !== '\\') {
      pushText(c);
      i += c.length - 1;
      continue;
    }
    const e = body[++i];
    if (e in simpleEscapes) {
      pushText(simpleEscapes[e]);
    } else if (e === 'x') {
      bytes.push(parseInt(body.slice(i + 1, i + 3), 16));
      i += 2;
    } else if (e === 'u') {
      pushText(String.fromCodePoint(parseInt(body.slice(i + 1, i + 5), 16)));
      i += 4;
    } else if (e === 'U') {
      pushText(String.fromCodePoint(parseInt(body.slice(i + 1, i + 9), 16)));
      i += 8;
    } else {
      throw new Error(`unknown escape \\${e} in ${quoted}`);
    }
  }
  return Buffer.from(bytes).toString('utf8');
}
