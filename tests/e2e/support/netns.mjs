// A small network of hosts, each a network namespace of its own, joined by a bridge in
// one more namespace: nothing is added to the namespace the tests run in. Needs root and
// iproute2; `netnsUnavailable()` says why it cannot be made here. Peers (ns_peer.mjs)
// run on its hosts.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Child } from './process.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// Why namespaces cannot be made here, or null when they can.
export function netnsUnavailable() {
  if (process.platform !== 'linux') return 'network namespaces are Linux-only';
  if (process.getuid?.() !== 0) return 'making network namespaces needs root';
  const probe = `cvprobe${process.pid}`;
  try {
    ip('netns', 'add', probe);
    ip('netns', 'del', probe);
    return null;
  } catch (err) {
    return `ip netns add failed: ${String(err.stderr ?? err.message).trim()}`;
  }
}

export class Network {
  // `hosts` maps a short name (a letter or two) to the host's addresses, all in one /24.
  constructor(hosts) {
    this.tag = `cv${process.pid % 100000}`;
    this.hub = `${this.tag}hub`;
    this.names = {};
    this.made = [];
    try {
      this.add(this.hub);
      ip('-n', this.hub, 'link', 'add', 'br0', 'type', 'bridge');
      ip('-n', this.hub, 'link', 'set', 'br0', 'up');
      for (const [name, addresses] of Object.entries(hosts)) this.addHost(name, addresses);
    } catch (err) {
      this.remove();
      throw err;
    }
  }

  add(ns) {
    ip('netns', 'add', ns);
    this.made.push(ns);
    ip('-n', ns, 'link', 'set', 'lo', 'up');
  }

  addHost(name, addresses) {
    const ns = `${this.tag}${name}`;
    this.add(ns);
    this.names[name] = ns;
    const port = `p${name}`;
    ip('-n', ns, 'link', 'add', 'eth0', 'type', 'veth', 'peer', 'name', port, 'netns', this.hub);
    ip('-n', this.hub, 'link', 'set', port, 'master', 'br0', 'up');
    for (const address of addresses) ip('-n', ns, 'addr', 'add', `${address}/24`, 'dev', 'eth0');
    ip('-n', ns, 'link', 'set', 'eth0', 'up');
  }

  // The command prefix that runs a program on host `name`.
  exec(name) {
    return ['ip', 'netns', 'exec', this.names[name]];
  }

  // Deletes every namespace made, and with them their links.
  remove() {
    for (const ns of this.made.reverse()) {
      try {
        ip('netns', 'del', ns);
      } catch {
        // already gone
      }
    }
    this.made = [];
  }
}

// A peer process on a host of the network (ns_peer.mjs), spoken to in JSON lines.
export class Peer extends Child {
  constructor(network, host, args) {
    super(`peer-${host}`, network.exec(host)[0], [...network.exec(host).slice(1), process.execPath,
      path.join(here, 'ns_peer.mjs'), ...args], { cwd: path.dirname(here), stdin: true });
  }

  send(command) {
    this.proc.stdin.write(`${JSON.stringify(command)}\n`);
  }

  messages() {
    return this.lines.stdout.map((line) => JSON.parse(line));
  }

  // The first message, of those printed so far and those to come, that `match` accepts.
  async next(match, what) {
    const line = await this.waitForLine((l) => match(JSON.parse(l)), { stream: 'stdout', what });
    return JSON.parse(line);
  }
}
