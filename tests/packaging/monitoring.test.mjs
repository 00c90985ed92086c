// The monitoring files shipped in deploy/monitoring: the rules pass promtool's check and
// their unit tests, and the dashboard imports into any Grafana with a Prometheus source.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

const PROMTOOL = '/usr/bin/promtool';
const source = process.env.CORVANE_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const monitoring = path.join(source, 'deploy/monitoring');

function promtool(...args) {
  const run = spawnSync(PROMTOOL, args, { cwd: monitoring, encoding: 'utf8' });
  return { status: run.status, output: `${run.stdout}${run.stderr}` };
}

describe('monitoring files', () => {
  test('promtool accepts the rules and their unit tests pass', { skip: !existsSync(PROMTOOL) && 'promtool is not installed' }, () => {
    const checked = promtool('check', 'rules', 'rules.yaml');
    assert.equal(checked.status, 0, checked.output);
    const tested = promtool('test', 'rules', 'rules_test.yaml');
    assert.equal(tested.status, 0, tested.output);
    // Every alert has a unit test of its own.
    const alerts = [...readFileSync(path.join(monitoring, 'rules.yaml'), 'utf8').matchAll(/^\s+- alert: (\w+)$/gm)].map((m) => m[1]);
    const tests = readFileSync(path.join(monitoring, 'rules_test.yaml'), 'utf8');
    assert.ok(alerts.length >= 5, alerts.join());
    for (const alert of alerts) assert.match(tests, new RegExp(`alertname: ${alert}$`, 'm'), alert);
  });

  test('the dashboard queries the chosen Prometheus source, one row per area', () => {
    const dashboard = JSON.parse(readFileSync(path.join(monitoring, 'corvane-dashboard.json'), 'utf8'));
    const variables = dashboard.templating.list;
    assert.deepEqual(variables.filter((v) => v.type === 'datasource').map((v) => [v.name, v.query]), [['datasource', 'prometheus']]);
    const source = { type: 'prometheus', uid: '${datasource}' };
    for (const v of variables.filter((v) => v.type === 'query')) assert.deepEqual(v.datasource, source, v.name);
    assert.deepEqual(dashboard.panels.filter((p) => p.type === 'row').map((p) => p.title), [
      'Players and connections', 'Traffic', 'Backend health and latency', 'Refusals by reason', 'Process',
    ]);
    const panels = dashboard.panels.filter((p) => p.type !== 'row');
    const ids = new Set(dashboard.panels.map((p) => p.id));
    assert.equal(ids.size, dashboard.panels.length, 'panel ids are unique');
    for (const panel of panels) {
      assert.deepEqual(panel.datasource, source, panel.title);
      assert.ok(panel.targets.length > 0, panel.title);
      for (const target of panel.targets) {
        assert.deepEqual(target.datasource, source, `${panel.title} ${target.refId}`);
        assert.ok(target.expr && target.refId, panel.title);
      }
    }
  });
});
