// The dashboard and the rules in deploy/monitoring against a real Prometheus scraping a
// real corvane with two probed game servers: every expression evaluates, every metric
// it selects has series, and every rule Prometheus loads evaluates without error.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { ANY_PORT, startCorvane } from './support/corvane.mjs';
import { GameServer, endAllClients, login, waitForEnd } from './support/game.mjs';
import { LOOPBACK, freePort } from './support/net.mjs';
import { Child, WAIT_MS, stopAll } from './support/process.mjs';

const PROMETHEUS = '/usr/bin/prometheus';
const TOKEN = 'monitoring-token';
const monitoring = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../deploy/monitoring');
const dashboard = JSON.parse(readFileSync(path.join(monitoring, 'corvane-dashboard.json'), 'utf8'));

// Grafana's own variables, as a query over the last few minutes would have them.
const BUILT_IN = { __rate_interval: '1m', __interval: '1m', __range: '5m' };

// `expr` with the dashboard's variables replaced: the built-in ones by durations, the
// query variables by their "All" value. A variable the dashboard does not define fails.
function substitute(expr) {
  const values = { ...BUILT_IN };
  for (const v of dashboard.templating.list) if (v.type === 'query') values[v.name] = v.allValue;
  return expr.replace(/\$\{(\w+)\}|\$(\w+)/g, (whole, braced, bare) => {
    const name = braced ?? bare;
    assert.ok(name in values, `unknown variable ${whole} in ${expr}`);
    return values[name];
  });
}

// The metric names a PromQL expression selects: identifiers outside strings, label
// matchers, ranges and grouping clauses that are neither functions nor keywords.
const KEYWORDS = new Set(['and', 'or', 'unless', 'bool', 'offset', 'by', 'without', 'on', 'ignoring',
  'group_left', 'group_right']);
function metricNames(expr) {
  const bare = expr
    .replace(/"(?:[^"\\]|\\.)*"/g, '""')
    .replace(/\{[^}]*\}/g, ' ')
    .replace(/\[[^\]]*\]/g, ' ')
    .replace(/\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)/g, ' ');
  const names = new Set();
  for (const match of bare.matchAll(/[a-zA-Z_:][a-zA-Z0-9_:]*/g)) {
    const rest = bare.slice(match.index + match[0].length).trimStart();
    if (!rest.startsWith('(') && !KEYWORDS.has(match[0])) names.add(match[0]);
  }
  return [...names];
}

// Every expression to check, with where it comes from: the panels' targets, the query
// variables' selectors (label_values(<selector>, <label>)) and the rules.
function expressions() {
  const found = [];
  const walk = (panels) => {
    for (const panel of panels) {
      for (const target of panel.targets ?? []) found.push({ where: `panel "${panel.title}"`, expr: substitute(target.expr) });
      walk(panel.panels ?? []);
    }
  };
  walk(dashboard.panels);
  for (const v of dashboard.templating.list.filter((t) => t.type === 'query')) {
    const [, selector] = v.query.query.match(/^label_values\((.*),\s*\w+\)$/);
    found.push({ where: `variable ${v.name}`, expr: substitute(selector) });
  }
  return found;
}

describe('dashboard and rules on a real Prometheus', {
  timeout: 40_000,
  skip: !existsSync(PROMETHEUS) && `${PROMETHEUS} is not installed (Debian's prometheus package)`,
}, () => {
  let dir;
  let backends;
  let api;

  async function get(route, params = {}) {
    const res = await fetch(`${api}${route}?${new URLSearchParams(params)}`);
    const body = await res.json();
    return { status: res.status, body };
  }

  // Asks again until accepts(body) holds: Prometheus scrapes and evaluates on its own
  // clock, and its API is the only way to see that it has.
  async function waitForApi(route, accepts, what) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const { body } = await get(route);
      if (accepts(body)) return body;
      if (Date.now() > deadline) throw new Error(`no ${what} within ${WAIT_MS} ms\n${JSON.stringify(body)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  before(async () => {
    backends = await Promise.all(['lobby', 'survival'].map((name) => GameServer.start({ motd: `${name} of the monitoring suite` })));
    const servers = ['lobby', 'survival'].map((name, i) => ({
      name, domains: [`${name}.example`], addresses: [backends[i].address],
    }));
    let port;
    let adminPort;
    let corvane;
    ({ corvane, dir, port, adminPort } = await startCorvane({
      bind: ANY_PORT, admin_bind: ANY_PORT, probe_interval_secs: 3600, extended_metrics: true, servers,
    }, { env: { CORVANE_ADMIN_TOKEN: TOKEN } }));
    for (const { name } of servers) await corvane.waitForLog('backend up', { server: name });
    // A player through each server, so that every per-server family has its series.
    for (const { name } of servers) {
      const { joined } = await login(port, `${name}.example`, `Watcher${name.length}`);
      joined.end();
      await waitForEnd(joined);
    }

    const promPort = await freePort();
    const config = path.join(dir, 'prometheus.yml');
    writeFileSync(config, JSON.stringify({
      global: { scrape_interval: '1s', evaluation_interval: '1s' },
      rule_files: [path.join(monitoring, 'rules.yaml')],
      scrape_configs: [{
        job_name: 'corvane',
        metrics_path: '/metrics',
        authorization: { credentials: TOKEN },
        static_configs: [{ targets: [`${LOOPBACK}:${adminPort}`] }],
      }],
    }));
    const prometheus = new Child('prometheus', PROMETHEUS, [
      `--config.file=${config}`,
      `--storage.tsdb.path=${path.join(dir, 'tsdb')}`,
      `--web.listen-address=${LOOPBACK}:${promPort}`,
    ]);
    await prometheus.waitForLine(/Server is ready to receive web requests/);
    api = `http://${LOOPBACK}:${promPort}/api/v1`;
    await waitForApi('/targets', (body) => body.data.activeTargets.some((t) => t.health === 'up'), 'corvane target up');
  });

  after(async () => {
    endAllClients();
    await stopAll();
    for (const backend of backends ?? []) backend.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('every dashboard expression evaluates and selects exported series', async () => {
    const checked = expressions();
    assert.ok(checked.length > 20, `${checked.length} expressions`);
    const names = new Set();
    for (const { where, expr } of checked) {
      const { status, body } = await get('/query', { query: expr });
      assert.equal(status, 200, `${where}: ${expr}\n${JSON.stringify(body)}`);
      assert.equal(body.status, 'success', `${where}: ${expr}`);
      const selected = metricNames(expr);
      assert.ok(selected.length > 0, `${where}: no metric in ${expr}`);
      for (const name of selected) names.add(name);
    }
    for (const name of names) {
      assert.match(name, /^(corvane|process)_/, `${name} is not one of corvane's families`);
      const { body } = await get('/query', { query: name });
      assert.ok(body.data.result.length > 0, `no series of ${name}`);
    }
  });

  test('every rule loads, evaluates and selects exported series', async () => {
    const source = readFileSync(path.join(monitoring, 'rules.yaml'), 'utf8');
    const ruleCount = [...source.matchAll(/^\s+- (alert|record): /gm)].length;
    // Prometheus has evaluated each rule of the file at least once.
    const { data } = await waitForApi('/rules', (body) => {
      const rules = body.data.groups.flatMap((g) => g.rules);
      return rules.length === ruleCount && rules.every((r) => r.lastEvaluation > '2000');
    }, 'an evaluation of every rule');
    for (const rule of data.groups.flatMap((g) => g.rules)) {
      assert.equal(rule.health, 'ok', `${rule.name}: ${rule.lastError}`);
      const { body } = await get('/query', { query: rule.query });
      assert.equal(body.status, 'success', rule.query);
      for (const name of metricNames(rule.query)) {
        assert.match(name, /^(corvane|process)_/, `${rule.name}: ${name}`);
        const series = await get('/query', { query: name });
        assert.ok(series.body.data.result.length > 0, `${rule.name}: no series of ${name}`);
      }
    }
  });
});
