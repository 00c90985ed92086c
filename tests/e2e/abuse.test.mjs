// Corvane against clients that abuse it on purpose: a flood of players for servers
// whose backends refuse (the warnings must not flood the log), a configuration with
// thousands of servers on a low open-file limit (the probes must not take the players'
// descriptors), one address opening connections faster than its rate allows, and a
// crowd of logins at once for a server with a connection limit.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';

import { ping } from './support/game.mjs';
import { handshake, loginDisconnect } from './support/handshake.mjs';
import { ServingCorvane, eventually, limitOpenFiles } from './support/faults.mjs';
import { LOOPBACK, RawClient, RawServer, droppingAddress, freePort, refusingAddress, withTimeout } from './support/net.mjs';
import { stopAll } from './support/process.mjs';

const LOGIN = 2;

after(() => stopAll());

// A login for `host`; gives the bytes corvane sent before it closed the connection
// (a disconnect packet when it answered, nothing when it refused without an answer).
async function loginAnswer(port, host) {
  const client = await RawClient.connect(port);
  client.write(handshake({ host, nextState: LOGIN }));
  await client.waitForClose(`close of a login for ${host}`);
  return client.received;
}

// Milliseconds since the epoch of a record's RFC 3339 time.
const timeOf = (record) => Date.parse(record.time);

describe('warnings that players can cause', { timeout: 120_000 }, () => {
  test('"backend unreachable" goes out at most once a second per server, the next line counting the ones left out', async () => {
    const servers = ['north', 'south'];
    const config = { probe_interval_secs: 3600, servers: [] };
    for (const name of servers) {
      config.servers.push({ name, domains: [`${name}.test`], addresses: [await refusingAddress()] });
    }
    const corvane = await ServingCorvane.start(config);
    try {
      const unreachable = () => corvane.corvane.records().filter((r) => r.msg === 'backend unreachable');
      // Eight players at a time, turn about to both servers, for two and a half seconds.
      const until = Date.now() + 2500;
      await Promise.all(Array.from({ length: 8 }, async (_, lane) => {
        for (let i = 0; Date.now() < until; i++) await loginAnswer(corvane.port, `${servers[(lane + i) % 2]}.test`);
      }));
      // One player a tick until each server has logged again after a second's pause,
      // so that every login left out so far has been counted by a line.
      for (const name of servers) {
        const lines = unreachable().filter((r) => r.attrs.server === name).length;
        await eventually(async () => {
          await loginAnswer(corvane.port, `${name}.test`);
          return unreachable().filter((r) => r.attrs.server === name).length > lines;
        }, `a further "backend unreachable" line for ${name}`, { timeoutMs: 20_000, everyMs: 100 });
      }

      const view = await corvane.overview();
      for (const name of servers) {
        const lines = unreachable().filter((r) => r.attrs.server === name);
        const failures = view.servers.find((s) => s.name === name).stats.failures;
        assert.ok(failures > 50, `only ${failures} logins reached ${name}`);
        assert.ok(lines.length < 10, `${lines.length} lines for ${name}`);
        assert.ok(lines.every((r) => r.level === 'WARN' && r.attrs.err.endsWith('connection refused')));
        // The line as described, suppressed=N after its attributes.
        assert.deepEqual(Object.keys(lines[0].attrs), ['server', 'err']);
        assert.deepEqual(Object.keys(lines.at(-1).attrs), ['server', 'err', 'suppressed']);
        for (let i = 1; i < lines.length; i++) {
          // The log's clock is the wall clock in milliseconds; the limit's is monotonic.
          assert.ok(timeOf(lines[i]) - timeOf(lines[i - 1]) >= 990, `lines ${i - 1} and ${i} closer than a second`);
        }
        // Each failed login is a line or counted by a later one; only a login or two of
        // the last ones may have gone out before the text of the last line reached us.
        const counted = lines.reduce((sum, r) => sum + 1 + Number(r.attrs.suppressed ?? 0), 0);
        assert.ok(counted <= failures && counted >= failures - 2, `${counted} counted of ${failures} failures`);
      }
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });
});

describe('probes of thousands of servers', { timeout: 180_000 }, () => {
  test('on a low open-file limit players are still served while every server is probed', async (t) => {
    // Every backend is one loopback address that accepts and never answers, so each
    // probe holds its connection for the whole status timeout.
    const silent = await RawServer.start();
    const count = 5000;
    const servers = Array.from({ length: count }, (_, i) => ({
      name: `s${i}`,
      domains: [`s${i}.test`],
      addresses: [`${LOOPBACK}:${silent.port}`],
    }));
    const corvane = await ServingCorvane.start({ connect_timeout_secs: 1, probe_interval_secs: 1, servers });
    try {
      limitOpenFiles(corvane.pid, 1024);
      const from = corvane.corvane.records().length;
      // Pings for five seconds, past the start of the next probe round: corvane answers
      // them itself (an unknown name), so each needs only accept and a socket.
      const until = Date.now() + 5000;
      let answered = 0;
      while (Date.now() < until) {
        const status = await ping(corvane.port, 'nobody.test');
        assert.equal(status.version.name, 'Corvane');
        answered += 1;
      }
      const open = silent.connections.filter((c) => !c.ended).length;
      t.diagnostic(`${answered} pings answered; probe connections open at the end: ${open}`);
      assert.ok(open <= 256, `${open} probe connections open at once`);
      const acceptFailures = corvane.corvane.records().slice(from).filter((r) => r.msg.startsWith('accept failed'));
      assert.equal(acceptFailures.length, 0, acceptFailures.map((r) => r.line).join('\n'));
      // Every server of the list is probed in the end: its first record logs a line.
      await eventually(() => corvane.corvane.records().filter((r) => r.msg === 'backend down').length === count,
        `a "backend down" line for each of the ${count} servers`, { timeoutMs: 120_000, everyMs: 500 });
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
      await silent.close();
    }
  });
});

describe('new connections per address', { timeout: 60_000 }, () => {
  test('beyond a burst of twice the rate they are closed without an answer and counted, until the bucket refills', async () => {
    const corvane = await ServingCorvane.start({ conn_rate_per_ip: 2, servers: [] });
    try {
      // Ten at once from one address: a burst of four is answered, the rest closed at once.
      const answers = await withTimeout(
        Promise.all(Array.from({ length: 10 }, () => loginAnswer(corvane.port, 'nobody.test'))),
        'the ten logins');
      const answered = answers.filter((bytes) => bytes.length > 0).length;
      // Opening them takes a few milliseconds: a token may come back meanwhile.
      assert.ok(answered >= 4 && answered <= 5, `${answered} of 10 answered`);
      let refused = 10 - answered;
      assert.equal((await corvane.overview()).totals.rejected, refused);

      // Refused connections take no token, so a player is answered again within half a
      // second of rate 2.
      await eventually(async () => {
        if ((await loginAnswer(corvane.port, 'nobody.test')).length > 0) return true;
        refused += 1;
        return false;
      }, 'an answered login once the bucket refills', { everyMs: 50 });
      const view = await corvane.overview();
      assert.equal(view.totals.rejected, refused);
      assert.equal(view.totals.unknown_host, view.totals.total - refused);
      await corvane.stopCleanly();
    } finally {
      await corvane.stop();
    }
  });
});

describe('max_connections under logins at once', { timeout: 120_000 }, () => {
  // The backend accepts and holds every connection; the first address, where there is
  // one, drops each attempt, so every dial waits the whole connect_timeout_secs first.
  const cases = [
    { name: 'a loopback backend', dropFirst: false },
    { name: 'a first address that drops attempts', dropFirst: true },
  ];
  for (const c of cases) {
    test(`${c.name}: as many relays as the limit, the rest told the server is full`, async () => {
      const backend = await RawServer.start();
      const addresses = [...(c.dropFirst ? [await droppingAddress()] : []), `${LOOPBACK}:${backend.port}`];
      const corvane = await ServingCorvane.start({
        connect_timeout_secs: 1,
        probe_interval_secs: 3600,
        servers: [{ name: 'lobby', domains: ['lobby.test'], addresses, max_connections: 2 }],
      });
      try {
        // Each login's handshake is its own (the port field), so that the backend's
        // connections tell whose it is.
        const login = async (i) => {
          const bytes = handshake({ host: 'lobby.test', port: 20_000 + i, nextState: LOGIN });
          const client = await RawClient.connect(corvane.port);
          client.write(bytes);
          return { client, bytes };
        };
        const relayed = ({ bytes }) => backend.connections.some((conn) => conn.received.equals(bytes));
        const logins = await Promise.all(Array.from({ length: 60 }, (_, i) => login(i)));
        await eventually(() => logins.every((l) => l.client.isClosed || relayed(l)),
          'every login answered or relayed', { timeoutMs: 20_000 });

        const through = logins.filter(relayed);
        const answered = logins.filter((l) => !relayed(l));
        assert.equal(through.length, 2, `${through.length} of 60 logins relayed`);
        const full = loginDisconnect('\u00a7cServer is full');
        assert.ok(answered.every((l) => l.client.received.equals(full)),
          `answers: ${[...new Set(answered.map((l) => l.client.received.toString('hex')))].join(', ')}`);
        assert.equal((await corvane.overview()).totals.rejected, 58);

        // The places come back when the relays end: the next login goes through.
        for (const l of through) l.client.destroy();
        await corvane.idle();
        const next = await login(60);
        await eventually(() => relayed(next), 'the next login relayed', { timeoutMs: 20_000 });
        next.client.destroy();
        await corvane.stopCleanly();
      } finally {
        await corvane.stop();
        await backend.close();
      }
    });
  }
});
