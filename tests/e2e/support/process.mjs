// Child processes for the end-to-end tests: spawn, collect output line by line, wait for
// a line or for the exit, and make sure nothing outlives its test file.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';

// Upper bound of every single wait; a wait that runs out fails the test that made it.
export const WAIT_MS = 10_000;

const running = new Set();

export class Child {
  // Spawns `command` with `args`; `extraStdio` is appended to the usual three pipes
  // (a file descriptor handed to the child as fd 3, 4, ...). With `stdin` the child's
  // standard input is a pipe (this.proc.stdin), else it is closed.
  constructor(name, command, args, { cwd, env, extraStdio = [], stdin = false } = {}) {
    this.name = name;
    this.lines = { stdout: [], stderr: [] };
    this.raw = { stdout: Buffer.alloc(0), stderr: Buffer.alloc(0) };
    this.exitCode = undefined;
    this.signal = undefined;
    this.closed = false;
    this.events = new EventEmitter();
    this.proc = spawn(command, args, { cwd, env, stdio: [stdin ? 'pipe' : 'ignore', 'pipe', 'pipe', ...extraStdio] });
    running.add(this);
    for (const stream of ['stdout', 'stderr']) {
      let partial = '';
      this.proc[stream].on('data', (chunk) => {
        this.raw[stream] = Buffer.concat([this.raw[stream], chunk]);
        partial += chunk.toString('utf8');
        const parts = partial.split('\n');
        partial = parts.pop();
        for (const line of parts) {
          this.lines[stream].push(line);
          this.events.emit('line');
        }
      });
    }
    this.exited = new Promise((resolve) => {
      this.proc.on('error', (err) => {
        this.spawnError = err;
      });
      // 'close' comes after both pipes are drained, so every line is in by then.
      this.proc.on('close', (code, signal) => {
        this.exitCode = code;
        this.signal = signal;
        this.closed = true;
        running.delete(this);
        this.events.emit('close');
        resolve({ code, signal });
      });
    });
  }

  get stdout() {
    return this.raw.stdout.toString('utf8');
  }

  get stderr() {
    return this.raw.stderr.toString('utf8');
  }

  describe() {
    const status = this.closed ? `exited with ${this.exitCode ?? this.signal}` : 'running';
    const tails = ['stdout', 'stderr']
      .filter((stream) => this.lines[stream].length > 0)
      .map((stream) => `last ${stream} lines:\n${this.lines[stream].slice(-30).join('\n')}`);
    return [`${this.name} (${status})`, ...tails].join('\n');
  }

  // Resolves with the first line of `stream` (from index `from` on) that `match` accepts,
  // counting lines already written; rejects when the process ends first or the wait
  // runs out.
  waitForLine(match, { stream = 'stderr', from = 0, timeoutMs = WAIT_MS, what } = {}) {
    const accepts = typeof match === 'function' ? match : (line) => match.test(line);
    const label = what ?? String(match);
    return new Promise((resolve, reject) => {
      const lines = this.lines[stream];
      let next = from;
      let timer;
      const finish = () => {
        clearTimeout(timer);
        this.events.off('line', onLine);
        this.events.off('close', onClose);
      };
      const scan = () => {
        for (; next < lines.length; next++) {
          if (accepts(lines[next])) {
            finish();
            resolve(lines[next]);
            return true;
          }
        }
        return false;
      };
      const onLine = () => scan();
      const onClose = () => {
        if (!scan()) {
          finish();
          reject(new Error(`${this.name} ended before writing ${label}\n${this.describe()}`));
        }
      };
      if (scan()) return;
      if (this.closed) {
        onClose();
        return;
      }
      timer = setTimeout(() => {
        finish();
        reject(new Error(`no ${label} within ${timeoutMs} ms\n${this.describe()}`));
      }, timeoutMs);
      this.events.on('line', onLine);
      this.events.on('close', onClose);
    });
  }

  // Resolves with { code, signal } once the process has ended and its output is in.
  async waitForExit(timeoutMs = WAIT_MS) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${this.name} still running after ${timeoutMs} ms\n${this.describe()}`)), timeoutMs);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // Stops reading the child's standard error, as a log reader that has stalled: once
  // the stream's buffer and the pipe are full, the child's writes to it wait.
  // resumeStderr reads on, and the lines held back arrive.
  holdStderr() {
    this.proc.stderr.pause();
  }

  resumeStderr() {
    this.proc.stderr.resume();
  }

  signalIfRunning(signal) {
    if (!this.closed) this.proc.kill(signal);
  }
}

// Kills every child still running and waits for each to end. For after/afterEach hooks.
export async function stopAll() {
  const children = [...running];
  for (const child of children) child.signalIfRunning('SIGKILL');
  await Promise.all(children.map((child) => child.waitForExit()));
}
