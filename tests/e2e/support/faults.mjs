// Helpers for the fault and soak suites: a corvane with its admin API on a fresh
// configuration, what /proc tells about the process (descriptors, memory, limits), an
// echoing backend, and waiting on a condition that has no event of its own.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { ANY_PORT, startCorvane } from './corvane.mjs';
import { LOOPBACK, httpRequest } from './net.mjs';
import { WAIT_MS } from './process.mjs';

export const ADMIN_TOKEN = 'fault suite token';

// Resolves once `probe()` gives a truthy value (which it resolves with), checking every
// `everyMs`. For states that only show in /proc or in an API answer, where there is no
// event to wait on; rejects naming `what` and the last value seen when time runs out.
export async function eventually(probe, what, { timeoutMs = WAIT_MS, everyMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() >= deadline) throw new Error(`no ${what} within ${timeoutMs} ms (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

// The rows of the TCP tables seen from process `pid` (IPv4, then IPv6 where there is
// one), each as its fields.
function* tcpRows(pid) {
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try {
      text = readFileSync(`/proc/${pid}/net/${table}`, 'utf8');
    } catch {
      continue;  // no IPv6
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length >= 10) yield fields;
    }
  }
}

// Inodes of the TCP sockets seen from process `pid` that are listening, and of those
// whose sending side has been shut down while the peer's has not yet ended (FIN_WAIT1,
// FIN_WAIT2, CLOSING, LAST_ACK): a lingering close, which ends within its bound.
function tcpInodes(pid) {
  const listening = new Set();
  const lingering = new Set();
  for (const fields of tcpRows(pid)) {
    if (fields[3] === '0A') listening.add(fields[9]);
    if (['04', '05', '0B', '09'].includes(fields[3])) lingering.add(fields[9]);
  }
  return { listening, lingering };
}

// The open descriptors of process `pid` by kind: { total, sockets, listening, pipes,
// connections, lingering }, where connections counts the sockets that are neither
// listeners (which may be opened per thread, and after the start has been logged) nor
// lingering in their close, which lingering counts.
export function descriptors(pid) {
  const { listening, lingering } = tcpInodes(pid);
  const counts = { total: 0, sockets: 0, listening: 0, pipes: 0, connections: 0, lingering: 0 };
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;  // closed while listing
    }
    counts.total += 1;
    if (target.startsWith('socket:')) {
      counts.sockets += 1;
      const inode = target.slice('socket:['.length, -1);
      if (listening.has(inode)) counts.listening += 1;
      else if (lingering.has(inode)) counts.lingering += 1;
      else counts.connections += 1;
    } else if (target.startsWith('pipe:')) {
      counts.pipes += 1;
    }
  }
  return counts;
}

// Whether process `pid` has accepted the TCP connection whose other end is the local
// port `peerPort`: one of its descriptors is that socket. A connection still waiting in
// a listener's queue belongs to no descriptor (its inode is 0).
export function holdsConnectionFrom(pid, peerPort) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (target.startsWith('socket:[')) inodes.add(target.slice('socket:['.length, -1));
    } catch {
      // closed while listing
    }
  }
  for (const fields of tcpRows(pid)) {
    const remotePort = parseInt(fields[2].split(':')[1], 16);
    if (remotePort === peerPort && inodes.has(fields[9])) return true;
  }
  return false;
}

// Resident memory of process `pid` in KiB (VmRSS).
export function rssKib(pid) {
  const match = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(match[1]);
}

// True when process `pid` runs with a sanitizer runtime, whose memory use (quarantine,
// shadow) says nothing about the program's own.
export function sanitized(pid) {
  return /lib[at]san|\/libclang_rt\.[at]san/.test(readFileSync(`/proc/${pid}/maps`, 'utf8'));
}

// Lowers the open-file limit (soft and hard) of the running process `pid` to `count`.
export function limitOpenFiles(pid, count) {
  execFileSync('prlimit', ['--pid', String(pid), `--nofile=${count}:${count}`]);
}

// Writes `text` to `file` the way an editor saving over it does: a new file renamed
// into place, so a reader sees the old content or the new, never a part.
export function replaceFile(file, text) {
  const temp = `${file}.edit-${process.pid}`;
  writeFileSync(temp, text);
  renameSync(temp, file);
}

// Corvane serving players on a port of the system's choosing with its admin API on
// another, started on `config` (bind and admin_bind filled in) in a fresh directory,
// with `args` before -config and `env` added to its environment.
export class ServingCorvane {
  static async start(config, { args = [], env = {} } = {}) {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-faults-'));
    const full = { ...config, bind: ANY_PORT, admin_bind: ANY_PORT };
    const { corvane, configPath, port, adminPort } = await startCorvane(full, {
      dir,
      args,
      env: { CORVANE_ADMIN_TOKEN: ADMIN_TOKEN, ...env },
    });
    if (adminPort === undefined) throw new Error(`the admin server did not start\n${corvane.describe()}`);
    return new ServingCorvane(corvane, dir, configPath, full, port, adminPort);
  }

  constructor(corvane, dir, configPath, config, port, adminPort) {
    Object.assign(this, { corvane, dir, configPath, config, port, adminPort });
    this.pid = corvane.proc.pid;
  }

  // One admin exchange on a connection of its own: { status, headers, body }.
  admin(method, urlPath, body) {
    const headers = { authorization: `Bearer ${ADMIN_TOKEN}`, connection: 'close' };
    return httpRequest(this.adminPort, method, urlPath, { headers, body });
  }

  async overview() {
    const reply = await this.admin('GET', '/api/overview');
    if (reply.status !== 200) throw new Error(`overview answered ${reply.status}: ${reply.body}`);
    return JSON.parse(reply.body);
  }

  // Waits until no relay is active, in the totals and for every server.
  idle() {
    return eventually(async () => {
      const view = await this.overview();
      const busy = view.totals.active !== 0 || view.servers.some((s) => (s.stats?.active ?? 0) !== 0);
      return busy ? false : view;
    }, 'relays back to 0 active');
  }

  // Waits until the sockets other than listeners are back to `count` and none is still
  // closing lingering, and gives the descriptor counts.
  connectionsBackTo(count) {
    let last;
    return eventually(() => {
      last = descriptors(this.pid);
      return last.connections === count && last.lingering === 0 ? last : false;
    }, `open sockets back to ${count}`).catch((err) => {
      throw new Error(`${err.message}; last counts ${JSON.stringify(last)}`);
    });
  }

  // Stops corvane and fails unless it ended with status 0, which a sanitizer report
  // (an error, or a leak found at exit) would have changed.
  async stopCleanly() {
    const exit = await this.corvane.stop();
    if (exit.code !== 0) throw new Error(`corvane ended with ${exit.code ?? exit.signal}\n${this.corvane.describe()}`);
  }

  // Stops corvane if it still runs and removes its directory. For finally blocks.
  async stop() {
    await this.corvane.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// A backend that sends back every byte it receives, and counts its open connections.
export class EchoServer {
  static async start() {
    const echo = new EchoServer();
    await new Promise((resolve, reject) => {
      echo.server.once('error', reject);
      echo.server.listen(0, LOOPBACK, resolve);
    });
    echo.port = echo.server.address().port;
    echo.address = `${LOOPBACK}:${echo.port}`;
    return echo;
  }

  constructor() {
    this.sockets = new Set();
    this.server = net.createServer((socket) => {
      this.sockets.add(socket);
      socket.on('error', () => {});
      socket.on('close', () => this.sockets.delete(socket));
      socket.pipe(socket);
    });
  }

  close() {
    for (const socket of this.sockets) socket.destroy();
    return new Promise((resolve) => this.server.close(resolve));
  }
}
