// A game server behind a PROXY protocol v2 reader: every connection must begin with the
// header (as a backend configured to require it does), whose addresses are noted; the
// rest of the connection goes to a real minecraft-protocol server. A connection without
// a valid header is closed, as such a backend closes it.
import net from 'node:net';

import { GameServer } from './game.mjs';
import { LOOPBACK } from './net.mjs';

const SIGNATURE = Buffer.from([0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a]);

// { command: 'LOCAL' | 'PROXY', source?: 'ip:port', destination?: 'ip:port' } from a
// whole header, or null when it is not one.
function decode(header) {
  if (!header.subarray(0, 12).equals(SIGNATURE) || header[12] >> 4 !== 2) return null;
  if ((header[12] & 0x0f) === 0) return { command: 'LOCAL' };
  const block = header.subarray(16);
  if (header[13] === 0x11) {
    const ip = (at) => [...block.subarray(at, at + 4)].join('.');
    return { command: 'PROXY', source: `${ip(0)}:${block.readUInt16BE(8)}`, destination: `${ip(4)}:${block.readUInt16BE(10)}` };
  }
  return { command: 'PROXY', family: header[13] };
}

export class ProxiedGameServer {
  // The reader listens on host:port (loopback and a free port by default); the game
  // server behind it on loopback.
  static async start({ motd, host = LOOPBACK, port = 0 }) {
    const game = await GameServer.start({ motd });
    const front = new ProxiedGameServer(game);
    await new Promise((resolve, reject) => {
      front.server.once('error', reject);
      front.server.listen(port, host, resolve);
    });
    front.port = front.server.address().port;
    front.address = `${host}:${front.port}`;
    return front;
  }

  constructor(game) {
    this.game = game;
    this.headers = [];  // every decoded header, in arrival order
    this.refused = 0;   // connections closed for want of a header
    this.server = net.createServer((socket) => this.accept(socket));
  }

  accept(socket) {
    socket.on('error', () => {});
    let pending = Buffer.alloc(0);
    const onData = (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      if (pending.length < 16) return;
      const total = 16 + pending.readUInt16BE(14);
      if (pending.length < total) return;
      socket.off('data', onData);
      const header = decode(pending.subarray(0, total));
      if (!header) {
        this.refused += 1;
        socket.destroy();
        return;
      }
      this.headers.push(header);
      const upstream = net.connect(this.game.port, LOOPBACK);
      upstream.on('error', () => socket.destroy());
      socket.on('close', () => upstream.destroy());
      upstream.on('close', () => socket.destroy());
      upstream.write(pending.subarray(total));
      socket.pipe(upstream).pipe(socket);
    };
    socket.on('data', onData);
    socket.on('end', () => {
      if (pending.length < 16) this.refused += 1;
    });
  }

  // The source ports' addresses of the PROXY headers that named a player.
  sourceAddresses() {
    return this.headers.filter((h) => h.source).map((h) => h.source.split(':')[0]);
  }

  close() {
    this.server.close();
    this.game.close();
  }
}
