// About a minute of mixed traffic against one corvane: players logging in, server-list
// pings, unknown addresses, the file reloaded every 2 seconds, configurations PUT
// through the admin API and metrics scraped. Afterwards nothing may be left over: no
// socket, no active relay, no resident memory beyond a bound, and the connection total
// is exactly the number of connections made. CORVANE_SOAK_SECONDS changes the length.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { EchoServer, ServingCorvane, descriptors, replaceFile, rssKib, sanitized } from './support/faults.mjs';
import { GameServer, endAllClients, login, ping, waitForEnd } from './support/game.mjs';
import { handshake } from './support/handshake.mjs';
import { RawClient } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const SECONDS = Number(process.env.CORVANE_SOAK_SECONDS || 60);

after(() => stopAll());

test(`${SECONDS} s of mixed traffic leave no socket, relay or memory behind`, { timeout: (SECONDS + 120) * 1000 }, async (t) => {
  const lobby = await GameServer.start({ motd: 'Soak lobby' });
  // Relays whose bytes come straight back: the players' side of a busy relay.
  const echo = await EchoServer.start();
  const servers = [
    { name: 'lobby', domains: ['lobby.soak.test'], addresses: [lobby.address] },
    { name: 'echo', domains: ['*.echo.soak.test'], addresses: [echo.address] },
  ];
  const corvane = await ServingCorvane.start({ probe_interval_secs: 1, handshake_timeout_secs: 5, servers });
  const config = (motd) => ({ ...corvane.config, unknown_motd: motd });
  const problems = [];
  let connections = 0;
  try {
    await corvane.corvane.waitForLog('backend up', { server: 'lobby' });
    // One player first, so what corvane opens once (listeners, pooled pipes) is counted.
    connections += 1;
    (await login(corvane.port, 'lobby.soak.test', 'first')).joined.end();
    await corvane.idle();
    const connectionsBefore = descriptors(corvane.pid).connections;
    const rssBefore = rssKib(corvane.pid);
    const end = Date.now() + SECONDS * 1000;

    // Runs `step` back to back until the end, or every `everyMs` when given; a failing
    // step is noted and the loop goes on, so one fault does not hide the others.
    const loop = async (name, step, everyMs = 0) => {
      for (let i = 0; Date.now() < end; i++) {
        const started = Date.now();
        try {
          await step(i);
        } catch (err) {
          problems.push(`${name} ${i}: ${err.message.split('\n')[0]}`);
        }
        const rest = everyMs - (Date.now() - started);
        // Pacing of the load itself; nothing is waited for by it.
        if (rest > 0) await new Promise((resolve) => setTimeout(resolve, Math.min(rest, Math.max(0, end - Date.now()))));
      }
    };

    await Promise.all([
      loop('login', async (i) => {
        connections += 1;
        const outcome = await login(corvane.port, 'lobby.soak.test', `soak${i}`);
        if (!outcome.joined) throw new Error(`refused: ${outcome.disconnect}`);
        outcome.joined.end();
        await waitForEnd(outcome.joined);
      }),
      loop('ping', async () => {
        connections += 1;
        const status = await ping(corvane.port, 'lobby.soak.test');
        assert.equal(status.description.text ?? status.description, 'Soak lobby');
      }),
      loop('unknown', async () => {
        connections += 1;
        await ping(corvane.port, 'nobody.soak.test');
      }),
      loop('echo relay', async (i) => {
        connections += 1;
        const client = await RawClient.connect(corvane.port);
        const bytes = Buffer.concat([handshake({ host: `p${i}.echo.soak.test`, nextState: 2 }), Buffer.alloc(64 * 1024, i)]);
        client.write(bytes);
        const back = await client.waitForBytes(bytes.length);
        if (!back.equals(bytes)) throw new Error('echoed bytes differ');
        client.destroy();
      }),
      loop('reload', (i) => replaceFile(corvane.configPath, JSON.stringify(config(`reload ${i}`), null, 2)), 2000),
      loop('put', async (i) => {
        const reply = await corvane.admin('PUT', '/api/config', JSON.stringify(config(`put ${i}`)));
        if (reply.status !== 200) throw new Error(`status ${reply.status}: ${reply.body}`);
      }, 1500),
      loop('metrics', async () => {
        const reply = await corvane.admin('GET', '/metrics');
        if (reply.status !== 200 || !reply.body.includes('corvane_')) throw new Error(`status ${reply.status}`);
      }, 500),
    ]);
    endAllClients();

    assert.deepEqual(problems, []);
    const view = await corvane.idle();
    assert.equal(view.totals.total, connections);
    assert.equal(view.totals.active, 0);
    await corvane.connectionsBackTo(connectionsBefore);
    const grown = rssKib(corvane.pid) - rssBefore;
    t.diagnostic(`${connections} connections, resident memory ${grown >= 0 ? '+' : ''}${grown} KiB`);
    if (!sanitized(corvane.pid)) {
      assert.ok(grown < 48 * 1024, `resident memory grew by ${grown} KiB`);
    }
    assert.deepEqual(corvane.corvane.records().filter((r) => r.level === 'ERROR'), []);
    await corvane.stopCleanly();
  } finally {
    endAllClients();
    await corvane.stop();
    lobby.close();
    await echo.close();
  }
});
