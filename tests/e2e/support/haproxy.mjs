// haproxy as an independent PROXY protocol v2 receiver: a TCP frontend with
// accept-proxy in front of one backend. haproxy passes the addresses it read on to that
// backend as a PROXY protocol v1 text line ("PROXY TCP4 <src> <dst> <sport> <dport>"),
// so what it understood arrives in band, before the relayed bytes. Its log (standard
// output) shows the frontend's errors, for the failure messages.
import { existsSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { LOOPBACK } from './net.mjs';
import { Child } from './process.mjs';

export const haproxyBinary = process.env.HAPROXY || '/usr/sbin/haproxy';

export const haproxyAvailable = process.platform !== 'win32' && existsSync(haproxyBinary);

// Starts haproxy in the foreground with a config written to `dir`, forwarding to
// `backendPort`. By default its frontend reads a PROXY header (accept-proxy) and its
// server line sends one as text (send-proxy); `acceptProxy: false` takes plain
// connections, and `send` names the server option ('send-proxy-v2'). The frontend socket is opened here and handed over as fd 3, so it
// accepts connections (they wait in its backlog) before haproxy has even started: no
// waiting for readiness.
export async function startHaproxy({ dir, backendPort, acceptProxy = true, send = 'send-proxy' }) {
  const frontend = net.createServer();
  await new Promise((resolve, reject) => {
    frontend.once('error', reject);
    frontend.listen(0, LOOPBACK, resolve);
  });
  const { port } = frontend.address();
  const configPath = path.join(dir, 'haproxy.cfg');
  writeFileSync(configPath, [
    'global',
    '  log stdout format raw local0',
    'defaults',
    '  mode tcp',
    '  log global',
    '  timeout connect 5s',
    '  timeout client 30s',
    '  timeout server 30s',
    'frontend players',
    `  bind fd@3${acceptProxy ? ' accept-proxy' : ''}`,
    '  default_backend game',
    'backend game',
    `  server game1 ${LOOPBACK}:${backendPort} ${send}`,
    '',
  ].join('\n'));
  // The listening descriptor itself; Node offers no public accessor for it.
  const fd = frontend._handle.fd;
  const child = new Child('haproxy', haproxyBinary, ['-db', '-f', configPath], { cwd: dir, extraStdio: [fd] });
  // The child holds its own copy now; this process must not accept on it.
  frontend.close();
  child.port = port;
  child.address = `${LOOPBACK}:${port}`;
  return child;
}
