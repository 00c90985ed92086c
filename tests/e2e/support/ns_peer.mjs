// Game peers run inside a network namespace of their own, driven by the test over
// standard input and output, one JSON object a line.
//
//   node ns_peer.mjs backends <address>...   a header-reading game server on each
//       address (port 25565); prints {"listening": address} for each, then
//       {"header": {"backend": address, "command", "source"}} for each header read.
//   node ns_peer.mjs echo <address>...   a server on each address (port 25565) that
//       sends every byte back; prints {"listening": address} for each.
//   node ns_peer.mjs players <host> <port>   reads {"join": name, "from": address,
//       "typed": host} and {"leave": name}; prints {"joined": name, "from"} or
//       {"failed": name, "err"}, and {"left": name}. Also:
//       {"ping": name, "from", "typed"}: a server-list ping; prints {"pinged": name} once
//       the status answer is in, or {"failed": name, "err"}.
//       {"hold": name, "from", "typed"}: a connection that sends a login handshake and
//       then only what it is told, for an echoing server; prints {"held": name} once the
//       handshake has come back, or {"failed": name, "err"}. Then {"echo": name, "tag"}
//       sends the tag and prints {"echoed": name, "tag"} once it has come back; "leave"
//       closes it. A held connection that ends before its leave prints
//       {"dropped": name, "err"}.
import net from 'node:net';
import readline from 'node:readline';

import mc from 'minecraft-protocol';

import { VERSION } from './game.mjs';
import { handshake } from './handshake.mjs';
import { ProxiedGameServer } from './proxied_backend.mjs';

const say = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
const [role, ...args] = process.argv.slice(2);

async function backends(addresses) {
  for (const address of addresses) {
    const server = await ProxiedGameServer.start({ motd: `backend ${address}`, host: address, port: 25565 });
    const push = server.headers.push.bind(server.headers);
    server.headers.push = (header) => {
      say({ header: { backend: address, ...header } });
      return push(header);
    };
    say({ listening: address });
  }
}

async function echo(addresses) {
  for (const address of addresses) {
    const server = net.createServer((socket) => {
      socket.on('error', () => {});
      socket.pipe(socket);
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(25565, address, resolve);
    });
    say({ listening: address });
  }
}

// Settles once: the first outcome of a connection is the one reported.
function once(report) {
  let settled = false;
  return (value) => {
    if (settled) return;
    settled = true;
    report(value);
  };
}

function players(host, port) {
  const clients = new Map();
  const held = new Map();
  const ping = ({ ping: name, from, typed }) => {
    const settle = once(say);
    mc.ping({
      host: typed,
      port,
      version: VERSION,
      connect: (client) => {
        const socket = net.connect({ host, port, localAddress: from });
        // A close before the answer fails the ping; the library would wait out its timer.
        socket.on('close', () => settle({ failed: name, err: 'closed before the status answer' }));
        client.setSocket(socket);
      },
    }).then(() => settle({ pinged: name }), (err) => settle({ failed: name, err: err.message }));
  };
  const hold = ({ hold: name, from, typed }) => {
    const opening = handshake({ host: typed, nextState: 2 });
    const conn = { socket: net.connect({ host, port, localAddress: from }), received: 0, expected: opening.length,
      tags: [], held: false, leaving: false };
    const settle = once(say);
    conn.socket.on('connect', () => conn.socket.write(opening));
    conn.socket.on('data', (chunk) => {
      conn.received += chunk.length;
      if (!conn.held && conn.received >= opening.length) {
        conn.held = true;
        held.set(name, conn);
        settle({ held: name });
      }
      while (conn.tags.length > 0 && conn.received >= conn.tags[0].until) say({ echoed: name, tag: conn.tags.shift().tag });
    });
    conn.socket.on('error', (err) => {
      conn.err = err.message;
    });
    conn.socket.on('close', () => {
      held.delete(name);
      const err = conn.err ?? `closed after ${conn.received} bytes`;
      settle({ failed: name, err });
      if (conn.held && !conn.leaving) say({ dropped: name, err });
    });
  };
  const join = ({ join: name, from, typed }) => {
    const client = mc.createClient({
      host,
      port,
      fakeHost: typed,
      username: name,
      version: VERSION,
      auth: 'offline',
      hideErrors: true,
      connect: (c) => c.setSocket(net.connect({ host, port, localAddress: from })),
    });
    let settled = false;
    const settle = (value) => {
      if (settled) return;
      settled = true;
      say(value);
    };
    client.on('error', (err) => settle({ failed: name, err: err.message }));
    client.once('end', (reason) => settle({ failed: name, err: `ended: ${reason}` }));
    client.once('disconnect', (packet) => settle({ failed: name, err: packet.reason }));
    client.once('playerJoin', () => {
      clients.set(name, client);
      settle({ joined: name, from });
    });
  };
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const command = JSON.parse(line);
    if (command.join) join(command);
    if (command.ping) ping(command);
    if (command.hold) hold(command);
    if (command.echo) {
      const conn = held.get(command.echo);
      if (!conn) {
        say({ failed: command.echo, err: 'not open' });
        return;
      }
      conn.expected += Buffer.byteLength(command.tag);
      conn.tags.push({ tag: command.tag, until: conn.expected });
      conn.socket.write(command.tag);
    }
    if (command.leave) {
      clients.get(command.leave)?.end();
      clients.delete(command.leave);
      const conn = held.get(command.leave);
      if (conn) {
        conn.leaving = true;
        conn.socket.end();
      }
      say({ left: command.leave });
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

if (role === 'backends') await backends(args);
else if (role === 'echo') await echo(args);
else players(args[0], Number(args[1]));
