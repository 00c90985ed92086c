// The Kubernetes base: its manifests hang together, its monitoring component fits it,
// its configuration starts corvane, and corvane follows a mounted ConfigMap as the
// kubelet updates it (a new timestamped folder, then the `..data` symlink swapped to it
// in one rename).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';

import { Corvane, corvaneBinary, corvaneEnv, parseRecord } from '../e2e/support/corvane.mjs';
import { LOOPBACK, freePort, httpRequest } from '../e2e/support/net.mjs';
import { Child, stopAll } from '../e2e/support/process.mjs';

// Waits for a log record `msg` with `attrs` from line `from` on.
function waitForRecord(child, msg, attrs = {}, from = 0) {
  const accepts = (line) => {
    const record = parseRecord(line);
    return record?.msg === msg && Object.entries(attrs).every(([k, v]) => record.attrs[k] === String(v));
  };
  return child.waitForLine(accepts, { from, what: `${msg} ${JSON.stringify(attrs)}` });
}

const source = process.env.CORVANE_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const base = path.join(source, 'deploy/kubernetes');
const TOKEN = 'kubernetes-test-token';

const component = path.join(base, 'components/monitoring');

// The documents of YAML `files` in `cwd`, parsed by PyYAML, or of standard input.
function parseYaml(files, { cwd, input } = {}) {
  const script = 'import json, sys, yaml\n' +
    'print(json.dumps([list(yaml.safe_load_all(open(f))) for f in sys.argv[1:]] or [list(yaml.safe_load_all(sys.stdin))]))';
  const run = spawnSync('python3', ['-c', script, ...files], { cwd, input, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

// Every manifest file's documents in `dir` (the base unless given).
function loadManifests(dir = base) {
  const files = readdirSync(dir).filter((f) => f.endsWith('.yaml')).sort();
  return Object.fromEntries(parseYaml(files, { cwd: dir }).map((docs, i) => [files[i], docs]));
}

// Whether every label `selector` asks for is among `labels`.
const selects = (selector, labels) => Object.entries(selector).every(([key, value]) => labels?.[key] === value);

// The kubelet's layout of a mounted ConfigMap in `dir`, holding `files`; each update
// writes a new folder and swaps `..data` to it, then removes the old one.
class ConfigMapMount {
  constructor(dir) {
    this.dir = dir;
    this.generation = 0;
    this.current = null;
  }

  update(files) {
    const folder = `..2026_12_25_00_00_00.${String(++this.generation).padStart(9, '0')}`;
    mkdirSync(path.join(this.dir, folder));
    for (const [name, content] of Object.entries(files)) writeFileSync(path.join(this.dir, folder, name), content);
    const tmp = path.join(this.dir, '..data_tmp');
    symlinkSync(folder, tmp);
    renameSync(tmp, path.join(this.dir, '..data'));
    for (const name of Object.keys(files)) {
      if (this.current === null) symlinkSync(path.join('..data', name), path.join(this.dir, name));
    }
    if (this.current !== null) rmSync(path.join(this.dir, this.current), { recursive: true });
    this.current = folder;
  }
}

// Runs `args` with `dir` mounted read-only in a mount namespace of its own, as the
// kubelet mounts a ConfigMap; null where this process may not do that (not root).
function readOnlyCommand(dir, args) {
  const probe = spawnSync('unshare', ['-m', 'sh', '-c', `mount --bind "$0" "$0" && mount -o remount,bind,ro "$0"`, dir]);
  if (probe.status !== 0) return null;
  return ['-m', 'sh', '-c', 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', dir, ...args];
}

describe('Kubernetes base', { timeout: 120_000 }, () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-kubernetes-'));
  after(async () => {
    await stopAll();
    rmSync(dir, { recursive: true, force: true });
  });

  const manifests = loadManifests();
  const only = (kind, name) => {
    const found = Object.values(manifests).flat().filter((d) => d.kind === kind && (!name || d.metadata.name === name));
    assert.equal(found.length, 1, `one ${kind} ${name ?? ''}`);
    return found[0];
  };
  // An object's desired state: the field Kubernetes names for it in every manifest.
  const desired = (object) => object.spec;

  test('the kustomization lists every manifest, each an object with a kind', () => {
    const { resources } = only('Kustomization');
    assert.deepEqual([...resources].sort(), Object.keys(manifests).filter((f) => f !== 'kustomization.yaml'));
    for (const [file, docs] of Object.entries(manifests)) {
      for (const doc of docs) assert.ok(doc.apiVersion && doc.kind, `${file}: apiVersion and kind`);
    }
  });

  test('services, probes and volumes name what the pods have', () => {
    const pod = desired(only('Deployment')).template;
    const [container] = desired(pod).containers;
    const ports = Object.fromEntries(container.ports.map((p) => [p.name, p.containerPort]));
    for (const service of [only('Service', 'corvane'), only('Service', 'corvane-admin')]) {
      for (const [key, value] of Object.entries(desired(service).selector)) assert.equal(pod.metadata.labels[key], value);
      for (const port of desired(service).ports) assert.ok(port.targetPort in ports, `${service.metadata.name} ${port.targetPort}`);
    }
    assert.deepEqual(container.readinessProbe.httpGet, { path: '/readyz', port: 'admin' });
    assert.equal(container.livenessProbe.tcpSocket.port, 'minecraft');
    // The admin server, which the readiness route needs, needs the token.
    assert.equal(container.env.find((e) => e.name === 'CORVANE_ADMIN_TOKEN').valueFrom.secretKeyRef.optional, undefined);
    const { podSelector, ingress } = desired(only('NetworkPolicy'));
    assert.deepEqual(podSelector.matchLabels, pod.metadata.labels);
    for (const rule of ingress) for (const port of rule.ports) assert.ok(port.port in ports, `policy port ${port.port}`);
    const [volume] = desired(pod).volumes;
    assert.equal(volume.configMap.name, only('ConfigMap').metadata.name);
    const mount = container.volumeMounts.find((m) => m.name === volume.name);
    assert.equal(container.args[container.args.indexOf('-config') + 1], `${mount.mountPath}/corvane.json`);
  });

  // The stop: the preStop pause, then the drain, within the grace period.
  test('a pod drains within its termination grace period', () => {
    const config = JSON.parse(only('ConfigMap').data['corvane.json']);
    const pod = desired(desired(only('Deployment')).template);
    const pause = pod.containers[0].lifecycle.preStop.sleep.seconds;
    assert.ok(pause >= 5, 'a pause while the endpoint leaves the balancers');
    assert.ok(config.shutdown_grace_secs > 0, 'the ConfigMap drains');
    assert.ok(pause + config.shutdown_grace_secs < pod.terminationGracePeriodSeconds, 'pause and drain before the kill');
  });

  // prometheus-operator's schemas cannot be fetched here: the fields it needs, by hand.
  test('the monitoring component scrapes the admin Service and carries the rules', () => {
    const parts = loadManifests(component);
    const [kustomization] = parts['kustomization.yaml'];
    assert.equal(kustomization.kind, 'Component');
    assert.equal(kustomization.apiVersion, 'kustomize.config.k8s.io/v1alpha1');
    assert.deepEqual([...kustomization.resources].sort(), Object.keys(parts).filter((f) => f !== 'kustomization.yaml'));
    const objects = kustomization.resources.flatMap((f) => parts[f]);
    for (const object of objects) {
      assert.equal(object.apiVersion, 'monitoring.coreos.com/v1', object.kind);
      assert.match(object.metadata?.name ?? '', /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/, object.kind);
    }
    assert.deepEqual(objects.map((o) => o.kind).sort(), ['PrometheusRule', 'ServiceMonitor']);
    const [monitor] = objects.filter((o) => o.kind === 'ServiceMonitor');
    const [rule] = objects.filter((o) => o.kind === 'PrometheusRule');

    // The Services' labels as the base's kustomization sets them.
    const common = Object.assign({}, ...only('Kustomization').labels.map((l) => l.pairs));
    const labelsOf = (service) => ({ ...service.metadata.labels, ...common });
    const admin = only('Service', 'corvane-admin');
    assert.ok(selects(desired(monitor).selector.matchLabels, labelsOf(admin)), 'selects the admin Service');
    assert.ok(!selects(desired(monitor).selector.matchLabels, labelsOf(only('Service', 'corvane'))), 'not the players\' one');
    assert.ok(desired(monitor).endpoints.length > 0);
    const adminPorts = desired(admin).ports.map((p) => p.name);
    const secret = desired(desired(only('Deployment')).template).containers[0].env
      .find((e) => e.name === 'CORVANE_ADMIN_TOKEN').valueFrom.secretKeyRef;
    for (const endpoint of desired(monitor).endpoints) {
      assert.ok(adminPorts.includes(endpoint.port), `endpoint port ${endpoint.port}`);
      assert.equal(endpoint.path, '/metrics');
      assert.deepEqual(endpoint.authorization, { type: 'Bearer', credentials: { name: secret.name, key: secret.key } });
    }

    assert.ok(desired(rule).groups.length > 0);
    for (const group of desired(rule).groups) {
      assert.ok(group.name && group.rules.length > 0, group.name);
      for (const r of group.rules) {
        assert.equal(('alert' in r) + ('record' in r), 1, JSON.stringify(r));
        assert.equal(typeof (r.alert ?? r.record), 'string');
        assert.equal(typeof r.expr, 'string', r.alert ?? r.record);
      }
    }
    // The same rules as the file a Prometheus without the operator loads.
    const [[rules]] = parseYaml(['rules.yaml'], { cwd: path.join(source, 'deploy/monitoring') });
    assert.deepEqual(desired(rule), rules);
  });

  const kubectl = spawnSync('kubectl', ['version', '--client'], { encoding: 'utf8' }).status === 0;
  test('an overlay with the component builds, its ServiceMonitor selecting one Service', {
    skip: !kubectl && 'kubectl is not installed',
  }, () => {
    const overlay = path.join(dir, 'overlay');
    mkdirSync(overlay);
    const relative = path.relative(overlay, base);
    writeFileSync(path.join(overlay, 'kustomization.yaml'),
      `resources: [${relative}]\ncomponents: [${relative}/components/monitoring]\n`);
    const built = spawnSync('kubectl', ['kustomize', overlay], { encoding: 'utf8' });
    assert.equal(built.status, 0, built.stderr);
    const [objects] = parseYaml([], { input: built.stdout });
    const [monitor] = objects.filter((o) => o.kind === 'ServiceMonitor');
    const selected = objects.filter((o) => o.kind === 'Service' && selects(desired(monitor).selector.matchLabels, o.metadata.labels));
    assert.deepEqual(selected.map((s) => s.metadata.name), ['corvane-admin']);
    assert.equal(objects.filter((o) => o.kind === 'PrometheusRule').length, 1);
  });

  test('the ConfigMap\'s configuration listens on the container ports and starts corvane', async () => {
    const config = JSON.parse(only('ConfigMap').data['corvane.json']);
    const ports = Object.fromEntries(desired(desired(only('Deployment')).template).containers[0].ports.map((p) => [p.name, p.containerPort]));
    assert.equal(config.bind, `:${ports.minecraft}`);
    assert.equal(config.admin_bind, `:${ports.admin}`);
    // Everything but the addresses as shipped, on loopback ports of this test.
    const local = { ...config, bind: `${LOOPBACK}:${await freePort()}`, admin_bind: `${LOOPBACK}:${await freePort()}` };
    const file = path.join(dir, 'configmap.json');
    writeFileSync(file, JSON.stringify(local));
    const corvane = new Corvane(['-config', file, '-env='], { env: corvaneEnv({ CORVANE_ADMIN_TOKEN: TOKEN }) });
    await corvane.waitForLog('corvane listening', { servers: config.servers.length });
    assert.deepEqual(await corvane.stop(), { code: 0, signal: null });
  });

  test('a swapped ConfigMap is reloaded; saves fail on the read-only mount', async (t) => {
    const mountDir = path.join(dir, 'config');
    mkdirSync(mountDir);
    const players = await freePort();
    const admin = await freePort();
    const config = (servers) => JSON.stringify({
      bind: `${LOOPBACK}:${players}`,
      admin_bind: `${LOOPBACK}:${admin}`,
      probe_interval_secs: 3600,
      servers: servers.map((name) => ({ name, domains: [`${name}.example.com`], addresses: ['127.0.0.1:1'] })),
    });
    const mount = new ConfigMapMount(mountDir);
    mount.update({ 'corvane.json': config(['lobby']) });

    const args = ['-config', path.join(mountDir, 'corvane.json'), '-env='];
    const readOnly = readOnlyCommand(mountDir, [corvaneBinary, ...args]);
    if (!readOnly) t.diagnostic('no mount namespace here: the folder stays writable and no save is tried');
    // unshare and sh exec corvane in their place, so signals reach corvane itself.
    const corvane = new Child('corvane', readOnly ? 'unshare' : corvaneBinary, readOnly ?? args,
      { env: corvaneEnv({ CORVANE_ADMIN_TOKEN: TOKEN }) });
    await waitForRecord(corvane, 'corvane listening', { servers: 1 });

    let from = corvane.lines.stderr.length;
    mount.update({ 'corvane.json': config(['lobby', 'survival']) });
    await waitForRecord(corvane, 'config reloaded', { servers: 2 }, from);

    if (readOnly) {
      const reply = await httpRequest(admin, 'PUT', '/api/config', {
        headers: { authorization: `Bearer ${TOKEN}` },
        body: config(['creative']),
      });
      assert.equal(reply.status, 500);
      assert.match(reply.body, /read-only file system/);
    }

    from = corvane.lines.stderr.length;
    mount.update({ 'corvane.json': config(['lobby']) });
    await waitForRecord(corvane, 'config reloaded', { servers: 1 }, from);
    assert.equal(corvane.lines.stderr.slice(from).some((line) => parseRecord(line)?.level === 'ERROR'), false);
    corvane.signalIfRunning('SIGTERM');
    assert.deepEqual(await corvane.waitForExit(), { code: 0, signal: null });
  });
});
