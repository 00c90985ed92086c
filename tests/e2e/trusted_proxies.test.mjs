// Players behind trusted balancers: real haproxy in front of corvane sending the PROXY
// header as text (send-proxy) and binary (send-proxy-v2), players from distinct
// loopback addresses, and a real game server that requires corvane's own header.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { eventually } from './support/faults.mjs';
import { endAllClients, login, ping } from './support/game.mjs';
import { handshake, proxyV2Ipv4 } from './support/handshake.mjs';
import { haproxyAvailable, startHaproxy } from './support/haproxy.mjs';
import { LOOPBACK, RawClient, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';
import { ProxiedGameServer } from './support/proxied_backend.mjs';

const HOST = 'play.example.com';
const skip = !haproxyAvailable && 'haproxy is not installed';

// A raw connection to corvane from the loopback address `from`.
async function rawFrom(port, from) {
  const client = new RawClient(net.connect({ port, host: LOOPBACK, localAddress: from }));
  await withTimeout(client.connected, `connection from ${from}`);
  return client;
}

describe('players behind trusted balancers', { timeout: 120_000, skip }, () => {
  const dirs = [];
  let lobby;
  let corvane;
  let port;
  let textBalancer;
  let binaryBalancer;

  before(async () => {
    lobby = await ProxiedGameServer.start({ motd: 'Lobby behind a header reader' });
    const config = {
      bind: ANY_PORT,
      probe_interval_secs: 1,
      handshake_timeout_secs: 5,
      max_conns_per_ip: 1,
      servers: [{ name: 'lobby', domains: [HOST], addresses: [lobby.address], send_proxy_protocol: true }],
      trusted_proxies: ['127.0.0.1', '10.0.0.0/8'],
    };
    let dir;
    ({ corvane, dir, port } = await startCorvane(config, { args: ['-debug'] }));
    dirs.push(dir);
    await corvane.waitForLog('corvane listening', { addr: config.bind });
    for (const [name, send] of [['text', 'send-proxy'], ['binary', 'send-proxy-v2']]) {
      const hdir = mkdtempSync(path.join(os.tmpdir(), `corvane-e2e-haproxy-${name}-`));
      dirs.push(hdir);
      const balancer = await startHaproxy({ dir: hdir, backendPort: port, acceptProxy: false, send });
      if (name === 'text') textBalancer = balancer;
      else binaryBalancer = balancer;
    }
  });

  after(async () => {
    endAllClients();
    await stopAll();
    lobby?.close();
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });

  test('the probe opens with a LOCAL header, so the server is online and its pings are cached', async () => {
    await eventually(() => lobby.headers.some((h) => h.command === 'LOCAL'), 'a probe through the header reader');
    const motd = (answer) => answer.description?.text ?? answer.description;
    // Each ping comes from an address of its own: with max_conns_per_ip 1, one right
    // behind a relayed ping would be refused while corvane still tears the relay down.
    let pings = 0;
    const pingFromNext = () => ping(binaryBalancer.port, HOST, { from: `127.0.0.${100 + (pings++ % 100)}` });
    // Until the first probe has answered, a ping is relayed to the backend and may fail
    // on a loaded machine; it is asked again.
    const lobbyStatus = async () => {
      try {
        return motd(await pingFromNext()) === 'Lobby behind a header reader';
      } catch {
        return false;
      }
    };
    await eventually(lobbyStatus, 'the lobby status through corvane');
    // Answered from the cache: this ping reaches no backend.
    const relayed = lobby.headers.filter((h) => h.command === 'PROXY').length;
    assert.equal(motd(await pingFromNext()), 'Lobby behind a header reader');
    assert.equal(lobby.headers.filter((h) => h.command === 'PROXY').length, relayed);
  });

  test('each player is known by the address the balancer names, in both header versions', async () => {
    const first = await login(binaryBalancer.port, HOST, 'Binary', { from: '127.0.0.11' });
    assert.ok(first.joined, JSON.stringify(first));
    const second = await login(textBalancer.port, HOST, 'Text', { from: '127.0.0.12' });
    assert.ok(second.joined, JSON.stringify(second));
    // Two players over the same balancer address, with max_conns_per_ip 1: the
    // balancer is not what is counted.
    await corvane.waitForLog('connected', { remote: '127.0.0.11', server: 'lobby' });
    await corvane.waitForLog('connected', { remote: '127.0.0.12', server: 'lobby' });
    const proxied = lobby.headers.filter((h) => h.command === 'PROXY' && /^127\.0\.0\.1[12]:/.test(h.source));
    assert.deepEqual(proxied.map((h) => h.source.split(':')[0]).sort(), ['127.0.0.11', '127.0.0.12']);
    // The destination is the address the player dialled: the balancer's frontend.
    const binary = proxied.find((h) => h.source.startsWith('127.0.0.11:'));
    assert.equal(binary.destination, `${LOOPBACK}:${binaryBalancer.port}`);

    // A second connection of the same real player is over its share.
    await assert.rejects(login(textBalancer.port, HOST, 'Again', { from: '127.0.0.11' }));
    first.joined.end();
    second.joined.end();
  });

  test('a trusted peer without a header is closed without an answer', async () => {
    const client = await rawFrom(port, '127.0.0.1');
    const from = corvane.lines.stderr.length;
    client.write(handshake({ host: HOST, nextState: 1 }));
    await client.waitForClose();
    assert.equal(client.received.length, 0);
    const record = await corvane.waitForLog('bad proxy header', { remote: '127.0.0.1', err: 'proxy header: missing' }, { from });
    assert.equal(record.level, 'DEBUG');
  });

  test('a peer not in the list is never believed', async () => {
    const client = await rawFrom(port, '127.0.0.20');
    const from = corvane.lines.stderr.length;
    const header = proxyV2Ipv4({ address: '203.0.113.7', port: 40000 }, { address: '127.0.0.1', port });
    client.write(Buffer.concat([header, handshake({ host: HOST, nextState: 1 })]));
    await client.waitForClose();
    assert.equal(client.received.length, 0);
    await corvane.waitForLog('bad handshake', { remote: '127.0.0.20' }, { from });
  });
});
