// The image's files for an aarch64 program: scripts/image finds what the program needs
// without running it, and the program's own loader, run under qemu, must find every
// library it loads in the image's root. The binary is the test tree's, which links
// its libraries dynamically, so that libraries named only by other libraries count too.
// qemu falls back to this machine's files for a path the root lacks, so the check is
// of the paths the loader reports, not of whether the program starts.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binary = process.env.CORVANE_ARM64_BINARY || path.join(root, 'build-arm64/corvane');
const qemuRun = path.join(root, 'scripts/qemu-aarch64-run');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stderr}`);
  return result.stdout;
}

describe('the image context of an aarch64 program', () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-arm64-image-'));
  const context = path.join(dir, 'context');
  const rootfs = path.join(context, 'rootfs');
  after(() => rmSync(dir, { recursive: true, force: true }));

  test('holds every library the program loads, and the program runs from it', () => {
    run('bash', [path.join(root, 'scripts/image'), binary, 'localhost/corvane-arm64-test'], {
      env: { ...process.env, CONTAINER_TOOL: 'none', CORVANE_IMAGE_CONTEXT: context },
    });
    const env = { ...process.env, CORVANE_ARM64_SYSROOT: rootfs };
    // The loader lists what it loaded, and where from, instead of starting the program.
    const listing = run(qemuRun, ['-E', 'LD_TRACE_LOADED_OBJECTS=1', path.join(rootfs, 'usr/bin/corvane')], { env });
    const loaded = [...listing.matchAll(/(?:=> )?(\/\S+) \(0x/g)].map((m) => m[1]);
    assert.ok(loaded.some((p) => p.endsWith('/libstdc++.so.6')), `a dynamically linked program:\n${listing}`);
    const missing = loaded.filter((p) => !existsSync(path.join(rootfs, p)));
    assert.deepEqual(missing, [], `loaded from outside the image's root:\n${listing}`);
    assert.equal(run(qemuRun, [path.join(rootfs, 'usr/bin/corvane'), '-version'], { env }), 'corvane v0.1.0\n');
  });
});
