// A backend that a wake command starts, in a process of its own: a game server
// (minecraft-protocol) that notes each login in RECORD_FILE, or a raw listener that keeps
// every byte each connection sends in RECORD_FILE.1, .2 and so on. It listens only after a
// delay, as a real server takes a while to start, and
// runs until it is killed.
//   node wake_backend.mjs game|raw PORT DELAY_MS RECORD_FILE
import { appendFileSync } from 'node:fs';
import net from 'node:net';

import mc from 'minecraft-protocol';

import { VERSION } from './game.mjs';
import { LOOPBACK } from './net.mjs';

const [kind, port, delayMs, record] = process.argv.slice(2);

await new Promise((resolve) => setTimeout(resolve, Number(delayMs)));
if (kind === 'game') {
  const server = mc.createServer({
    host: LOOPBACK, port: Number(port), motd: 'awake', version: VERSION, 'online-mode': false, hideErrors: true,
  });
  server.on('connection', (client) => client.on('error', () => {}));
  server.on('login', (client) => appendFileSync(record, `login ${client.username}\n`));
} else {
  let connections = 0;
  net.createServer((socket) => {
    const file = `${record}.${++connections}`;
    socket.on('error', () => {});
    socket.on('data', (chunk) => appendFileSync(file, chunk));
  }).listen(Number(port), LOOPBACK);
}
