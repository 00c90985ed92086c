// Real game peers from minecraft-protocol: backend servers, logging-in players and
// server-list pings, all on loopback and in offline mode.
import net from 'node:net';

import mc from 'minecraft-protocol';

import { LOOPBACK, freePort, withTimeout } from './net.mjs';

export const VERSION = '1.21.1';

// A game server that notes every handshake it reads and every player who logs in.
export class GameServer {
  // beforePing(response) may change the status answer (minecraft-protocol's hook).
  // version false makes a server that answers each client in the client's own version,
  // as networks that take several game versions do.
  static async start({ motd, beforePing, version = VERSION }) {
    // createServer cannot listen on port 0 (it takes 0 as "unset"), so take a free port.
    const port = await freePort();
    const server = mc.createServer({
      host: LOOPBACK,
      port,
      motd,
      version,
      'online-mode': false,
      hideErrors: true,
      ...(beforePing && { beforePing }),
    });
    const backend = new GameServer(server, port, motd);
    await withTimeout(new Promise((resolve, reject) => {
      server.once('listening', resolve);
      server.once('error', reject);
    }), `game server listening on ${port}`);
    return backend;
  }

  constructor(server, port, motd) {
    this.server = server;
    this.port = port;
    this.motd = motd;
    this.address = `${LOOPBACK}:${port}`;
    // { serverHost, serverPort, nextState } of every handshake, health probes included.
    this.handshakes = [];
    this.logins = [];
    server.on('connection', (client) => {
      client.on('error', () => {});
      client.once('set_protocol', (packet) => this.handshakes.push(packet));
    });
    server.on('login', (client) => this.logins.push(client));
  }

  // Handshakes that named `host` as the typed address with next state `nextState`.
  handshakesFor(host, nextState) {
    return this.handshakes.filter((h) => h.serverHost === host && h.nextState === nextState);
  }

  waitForLogin(username) {
    const found = new Promise((resolve) => {
      const check = () => {
        const client = this.logins.find((c) => c.username === username);
        if (client) {
          this.server.off('login', check);
          resolve(client);
        }
      };
      this.server.on('login', check);
      check();
    });
    return withTimeout(found, `login of ${username} at ${this.address}`);
  }

  close() {
    this.server.close();
  }
}

// A server-list ping to the proxy at `port` that announces `typedHost` as the address
// the player typed. Gives the status document, with `latency` set when a pong came back.
// `from` binds the pinging end to that local address, as for login; `version` is the game
// version the ping announces.
export function ping(port, typedHost, { from, version = VERSION } = {}) {
  return withTimeout(mc.ping({
    host: typedHost,
    port,
    version,
    closeTimeout: 8000,
    // Connect to the proxy itself while the handshake carries the typed address.
    connect: (client) => client.setSocket(net.connect({ port, host: LOOPBACK, localAddress: from })),
  }), `status answer for ${typedHost}`);
}

// Drops what only the server-list screen shows, keeping the parts a test compares.
export function statusEssentials({ description, players, version }) {
  return { description, players: { max: players.max, online: players.online }, version };
}

const clients = new Set();

// A player logging in through the proxy at `port` with the typed address `typedHost`.
// Resolves with { joined: client } once the player is in the game, or with
// { disconnect: text } when the login is refused with a Disconnect packet. `from`
// binds the player's end to that local address (any of 127.0.0.0/8 on loopback);
// `version` is the player's game version.
export function login(port, typedHost, username, { from, version = VERSION } = {}) {
  const client = mc.createClient({
    host: LOOPBACK,
    port,
    fakeHost: typedHost,
    username,
    version,
    auth: 'offline',
    hideErrors: true,
    ...(from && { connect: (c) => c.setSocket(net.connect({ port, host: LOOPBACK, localAddress: from })) }),
  });
  clients.add(client);
  client.on('end', () => clients.delete(client));
  const outcome = new Promise((resolve, reject) => {
    client.on('error', (err) => reject(err));
    client.once('disconnect', (packet) => resolve({ disconnect: JSON.parse(packet.reason).text }));
    client.once('playerJoin', () => resolve({ joined: client }));
    client.once('end', (reason) => reject(new Error(`connection of ${username} ended (${reason}) before joining or a disconnect`)));
  });
  return withTimeout(outcome, `login outcome for ${username} via ${typedHost}`);
}

// Waits until `client` has lost its connection.
export function waitForEnd(client) {
  if (client.ended) return Promise.resolve();
  return withTimeout(new Promise((resolve) => client.once('end', resolve)), 'end of the player connection');
}

// Ends every player connection still open. For after hooks.
export function endAllClients() {
  for (const client of clients) client.end();
  clients.clear();
}
