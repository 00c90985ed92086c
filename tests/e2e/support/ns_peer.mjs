// Game peers run inside a network namespace of their own, driven by the test over
// standard input and output, one JSON object a line.
//
//   node ns_peer.mjs backends <address>...   a header-reading game server on each
//       address (port 25565); prints {"listening": address} for each, then
//       {"header": {"backend": address, "command", "source"}} for each header read.
//   node ns_peer.mjs players <host> <port>   reads {"join": name, "from": address,
//       "typed": host} and {"leave": name}; prints {"joined": name, "from"} or
//       {"failed": name, "err"}, and {"left": name}.
import net from 'node:net';
import readline from 'node:readline';

import mc from 'minecraft-protocol';

import { VERSION } from './game.mjs';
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

function players(host, port) {
  const clients = new Map();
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
    if (command.leave) {
      clients.get(command.leave)?.end();
      clients.delete(command.leave);
      say({ left: command.leave });
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

if (role === 'backends') await backends(args);
else players(args[0], Number(args[1]));
