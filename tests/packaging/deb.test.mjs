// The Debian package (`make deb`, CPack): lintian finds no error in it, and dpkg installs,
// upgrades, removes and purges it in throw-away Debian roots made by mmdebstrap, one
// with systemd's tools and one with only what the package depends on, so that both
// ways of making the user and the folder run. The roots are bootstrapped once from the
// Debian mirror and kept as tarballs below the build tree; every command in a root runs
// through mmdebstrap's unshare helper, which needs no privileges where user namespaces
// and subordinate ids are set up.
//
// The package is CORVANE_DEB when set, or packed here by CPack from the static build in
// build-dist/ (make deb builds it): the tree under test is not the static program.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

const source = process.env.CORVANE_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const output = process.env.CORVANE_TEST_OUTPUT || path.join(source, 'build/test-output/deb');
const distBuild = path.join(source, 'build-dist');
const MIRROR = 'http://deb.debian.org/debian';
const SUITE = 'bookworm';
const PATH = '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin';

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  if (result.error) throw result.error;
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

function have(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`]).status === 0;
}

// Whether /etc/subuid gives the user subordinate ids, which mmdebstrap's unshare mode
// maps the root's users to when it runs without privileges.
function hasSubordinateIds() {
  if (process.getuid?.() === 0) return true;
  const user = os.userInfo().username;
  const uid = String(process.getuid());
  const lines = existsSync('/etc/subuid') ? readFileSync('/etc/subuid', 'utf8').split('\n') : [];
  return lines.some((line) => [user, uid].includes(line.split(':')[0]));
}

// Why the test cannot run here, or null. Only a missing tool, setting or static build
// skips it; once they are here, any failure fails the test.
function cannotRun() {
  for (const tool of ['lintian', 'mmdebstrap', 'cpack']) {
    if (!have(tool)) return `${tool} not found (scripts/install-deps test installs it)`;
  }
  if (!hasSubordinateIds()) {
    return `no subordinate ids for ${os.userInfo().username} in /etc/subuid (mmdebstrap's unshare mode needs them)`;
  }
  if (process.env.CORVANE_SANITIZE && !/^(off|)$/i.test(process.env.CORVANE_SANITIZE)) {
    return 'sanitizer build; the package holds the static program, tested by the release suite';
  }
  if (!process.env.CORVANE_DEB && !existsSync(path.join(distBuild, 'corvane'))) {
    return `no static build in ${distBuild} (make deb builds it) and CORVANE_DEB is not set`;
  }
  return null;
}

// The package under test: CORVANE_DEB, or the static build packed afresh (into `name`).
function packageFile(name = 'cpack') {
  if (process.env.CORVANE_DEB) return path.resolve(process.env.CORVANE_DEB);
  const dir = path.join(output, name);
  rmSync(dir, { recursive: true, force: true });
  const stamp = run('git', ['-C', source, 'log', '-1', '--format=%ct']).trim();
  run('cpack', ['--config', path.join(distBuild, 'CPackConfig.cmake'), '-B', dir], {
    env: { ...process.env, SOURCE_DATE_EPOCH: stamp },
  });
  const [deb] = readdirSync(dir).filter((f) => f.endsWith('.deb'));
  assert.ok(deb, `cpack wrote no .deb in ${dir}`);
  return path.join(dir, deb);
}

// A tarball of a minimal root with `packages` besides the essential ones, made once
// and kept below the build tree under a name that its contents decide.
function rootTarball(packages) {
  const recipe = JSON.stringify({ SUITE, MIRROR, variant: 'essential', packages });
  const key = createHash('sha256').update(recipe).digest('hex').slice(0, 16);
  const tarball = path.join(output, `root-${SUITE}-${key}.tar`);
  if (existsSync(tarball)) return tarball;
  mkdirSync(output, { recursive: true });
  const partial = `${tarball}.${process.pid}.partial`;
  run('mmdebstrap', ['--quiet', '--mode=unshare', '--variant=essential', `--include=${packages.join(',')}`,
    '--format=tar', SUITE, partial, MIRROR]);
  renameSync(partial, tarball);
  return tarball;
}

// A root unpacked from the tarball, and commands run in it. The helper keeps the ids
// the tarball holds (root's, corvane's) whoever runs the test; /dev is the host's.
class Root {
  constructor(tarball, dir) {
    this.dir = dir;
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    run('mmdebstrap', ['--unshare-helper', 'tar', '-C', dir, '--exclude=./dev/*', '-xf', tarball]);
  }

  // Runs a shell script in the root, with /proc mounted as on a running system, and
  // gives what it printed. (The helper's exit status is its own, not the script's.)
  sh(script) {
    const result = spawnSync('mmdebstrap', ['--unshare-helper', 'sh', '-c',
      'mount --rbind /dev "$0/dev" && mount -t proc proc "$0/proc" && exec chroot "$0" "$@"',
      this.dir, 'env', '-i', `PATH=${PATH}`, 'LC_ALL=C.UTF-8', 'sh', '-ec', script], { encoding: 'utf8' });
    assert.equal(result.status, 0, `in the root: ${script}\n${result.stdout}\n${result.stderr}`);
    return result.stdout;
  }

  // Copies a file of the host into the root.
  put(file, inside) {
    run('mmdebstrap', ['--unshare-helper', 'cp', file, path.join(this.dir, inside)]);
  }

  // owner:group and octal mode of each path, or 'absent'.
  stat(paths) {
    const lines = this.sh(paths.map((p) => `if [ -e '${p}' ]; then stat -c '%U:%G %a' '${p}'; else echo absent; fi`).join('\n'));
    return Object.fromEntries(paths.map((p, i) => [p, lines.split('\n')[i]]));
  }

  remove() {
    spawnSync('mmdebstrap', ['--unshare-helper', 'rm', '-rf', this.dir]);
  }
}

const reason = cannotRun();
if (reason) console.log(`# deb: SKIPPED: ${reason}`);

const example = JSON.parse(readFileSync(path.join(source, 'packaging/corvane.json'), 'utf8'));
// In the shell's glob order, as the maintainer scripts list them.
const sockets = readdirSync(path.join(source, 'packaging/systemd')).filter((f) => f.endsWith('.socket')).sort();
const unitDir = '/usr/lib/systemd/system';
const doc = '/usr/share/doc/corvane';

describe('Debian package', { timeout: 280_000, skip: reason ?? false }, () => {
  let deb;
  before(() => {
    deb = packageFile();
  });

  test('lintian reports no error', () => {
    const result = spawnSync('lintian', ['--fail-on', 'error', deb], { encoding: 'utf8' });
    const errors = result.stdout.split('\n').filter((line) => line.startsWith('E:'));
    assert.deepEqual(errors, []);
    assert.equal(result.status, 0, result.stdout + result.stderr);
  });

  test('packing the same tree again gives the same bytes', { skip: process.env.CORVANE_DEB && 'CORVANE_DEB is given' }, () => {
    assert.ok(readFileSync(packageFile('cpack-again')).equals(readFileSync(deb)));
  });

  test('the control data: dependencies, extended description, no conffiles', () => {
    const control = run('dpkg-deb', ['--field', deb]);
    assert.match(control, /^Depends:.*\badduser\b/m);
    assert.match(control, /^Depends:.*\blibc6\b/m);
    assert.match(control, /^Description: .+\n .+/m, 'a summary and an extended description');
    const members = run('sh', ['-c', 'dpkg-deb --ctrl-tarfile "$0" | tar -t', deb]).split('\n');
    assert.ok(!members.includes('./conffiles'), 'no conffiles');
    assert.ok(members.includes('./postinst'));
  });

  // Each root: what it adds to the essential packages, and whether a running systemd
  // is staged (stand-ins for systemctl and deb-systemd-invoke that note their calls,
  // and /run/systemd/system, which is what the scripts look at).
  const roots = [
    { name: 'with systemd-sysusers and systemd-tmpfiles', packages: ['adduser', 'systemd'], running: true },
    { name: 'without systemd (adduser)', packages: ['adduser'], running: false },
  ];

  for (const { name, packages, running } of roots) {
    describe(`in a root ${name}`, () => {
      let root;
      // The service manager calls the maintainer scripts made since the last look.
      const calls = () => {
        if (!running) return [];
        const text = root.sh('cat /tmp/systemd-calls 2>/dev/null || true; : > /tmp/systemd-calls');
        return text.split('\n').filter(Boolean);
      };

      before(() => {
        root = new Root(rootTarball(packages), path.join(output, `root-${process.pid}-${running ? 'systemd' : 'plain'}`));
        root.put(deb, '/tmp/corvane.deb');
        if (running) {
          root.sh(`mkdir -p /run/systemd/system
            for tool in systemctl deb-systemd-invoke; do
              printf '#!/bin/sh\\necho "%s $*" >> /tmp/systemd-calls\\n' "$tool" > /usr/local/sbin/$tool
              chmod 755 /usr/local/sbin/$tool
            done`);
        }
      });
      after(() => root?.remove());

      test('dpkg -i installs the files, the user and the configuration, and enables nothing', () => {
        root.sh('dpkg -i /tmp/corvane.deb');
        const expected = {
          '/usr/bin/corvane': 'root:root 755',
          [`${unitDir}/corvane.service`]: 'root:root 644',
          ...Object.fromEntries(sockets.map((s) => [`${unitDir}/${s}`, 'root:root 644'])),
          '/usr/lib/sysusers.d/corvane.conf': 'root:root 644',
          '/usr/lib/tmpfiles.d/corvane.conf': 'root:root 644',
          '/usr/share/corvane/corvane.json': 'root:root 644',
          [`${doc}/README.md`]: 'root:root 644',
          [`${doc}/docs/operating.md`]: 'root:root 644',
          [`${doc}/copyright`]: 'root:root 644',
          [`${doc}/changelog.gz`]: 'root:root 644',
          [`${doc}/third-party-licenses/libboost1.81-dev`]: 'root:root 644',
          [`${doc}/third-party-licenses/libssl-dev`]: 'root:root 644',
          // As the unit runs the service and the tmpfiles.d file gives the folder.
          '/etc/corvane': 'corvane:corvane 750',
          '/etc/corvane/corvane.json': 'corvane:corvane 640',
        };
        assert.deepEqual(root.stat(Object.keys(expected)), expected);

        const [, , uid, , , home, shell] = root.sh('getent passwd corvane').trim().split(':');
        assert.ok(Number(uid) < 1000, `a system user (uid ${uid})`);
        assert.deepEqual([home, shell], ['/etc/corvane', '/usr/sbin/nologin']);

        const installed = JSON.parse(root.sh('cat /etc/corvane/corvane.json'));
        assert.deepEqual(installed, { ...example, admin_bind: '127.0.0.1:8080' });
        assert.equal(root.sh("dpkg-query -W -f='${Conffiles}' corvane"), '');
        assert.match(root.sh(`cat ${doc}/copyright`), /^Format: .*copyright-format\/1\.0/);
        assert.match(root.sh(`cat ${doc}/copyright`), /^License: Apache-2\.0$/m);
        assert.equal(root.sh('find /etc/systemd -name "corvane*"'), '', 'no unit enabled');
        assert.deepEqual(calls(), running ? ['systemctl --system daemon-reload'] : []);
      });

      test("the unit's check accepts the installed configuration, run as the service's user", () => {
        const unit = root.sh(`cat ${unitDir}/corvane.service`);
        const check = unit.match(/^ExecStartPre=(.*)$/m)[1];
        assert.match(check, /^\/usr\/bin\/corvane -check /);
        const out = root.sh(`setpriv --reuid=corvane --regid=corvane --clear-groups ${check}`);
        assert.match(out, /configuration ok/);
      });

      test('an upgrade keeps an edited configuration and restarts a running service', () => {
        const edited = { ...example, admin_bind: '127.0.0.1:9090', servers: [{ ...example.servers[0], name: 'hub' }] };
        root.sh(`setpriv --reuid=corvane --regid=corvane --clear-groups sh -c 'umask 027; cat > /etc/corvane/corvane.json' <<'EOF'
${JSON.stringify(edited, null, 2)}
EOF`);
        root.sh('dpkg -i /tmp/corvane.deb');
        assert.deepEqual(JSON.parse(root.sh('cat /etc/corvane/corvane.json')), edited);
        assert.deepEqual(root.stat(['/etc/corvane/corvane.json']), { '/etc/corvane/corvane.json': 'corvane:corvane 640' });
        assert.deepEqual(calls(), running
          ? ['systemctl --system daemon-reload', 'deb-systemd-invoke try-restart corvane.service'] : []);
      });

      test('dpkg -r keeps the configuration, dpkg -P removes it', () => {
        root.sh('dpkg -r corvane');
        assert.deepEqual(root.stat(['/usr/bin/corvane', '/etc/corvane/corvane.json']),
          { '/usr/bin/corvane': 'absent', '/etc/corvane/corvane.json': 'corvane:corvane 640' });
        const units = ['corvane.service', ...sockets].join(' ');
        assert.deepEqual(calls(), running ? [`deb-systemd-invoke stop ${units}`, 'systemctl --system daemon-reload'] : []);

        root.sh('dpkg -P corvane');
        assert.deepEqual(root.stat(['/etc/corvane']), { '/etc/corvane': 'absent' });
        assert.equal(root.sh('dpkg-query -W corvane 2>/dev/null || echo unknown'), 'unknown\n', 'dpkg no longer knows it');
      });
    });
  }
});
