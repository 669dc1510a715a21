// kavrel-app runs the entry script of an application folder under Node.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const app = process.env.KAVREL_APP;

function withFolder(files, body) {
  const dir = mkdtempSync(join(tmpdir(), 'kavrel-app-'));
  try {
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
    return body(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const run = (args) => spawnSync(app, args, { encoding: 'utf8' });

test('an ES module entry imports "kavrel-wuvm" by name; the exit code is Node\'s', () => {
  withFolder({
    'index.mjs': `import { DaemonBridge } from 'kavrel-wuvm';
      const b = new DaemonBridge('e');
      console.log(b.epoch, b.emitTextDelta('x'), process.argv.slice(2).join(','));
      process.exitCode = 7;`,
  }, (dir) => {
    const r = run([dir, 'one', 'two']);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout, 'e 1 one,two\n');
    assert.equal(r.status, 7);
  });
});

test('a CommonJS entry requires "kavrel-wuvm"; index.mjs wins over index.js', () => {
  withFolder({ 'index.js': `console.log(typeof require('kavrel-wuvm').SpikeFixtures);` }, (dir) => {
    const r = run([dir]);
    assert.equal(r.stdout, 'object\n');
    assert.equal(r.status, 0);
  });
  withFolder({ 'index.js': 'process.exit(3)', 'index.mjs': 'process.exit(4)' }, (dir) => {
    assert.equal(run([dir]).status, 4);
  });
});

test('a folder without an entry script is refused with a clear message', () => {
  withFolder({ 'main.js': '' }, (dir) => {
    const r = run([dir]);
    assert.equal(r.status, 2);
    assert.equal(r.stderr, `kavrel-app: no index.mjs, index.cjs or index.js in ${dir}\n`);
  });
});

test('a script that dies of a signal gives 128 plus the signal', () => {
  withFolder({ 'index.mjs': "process.kill(process.pid, 'SIGKILL');" }, (dir) => {
    assert.equal(run([dir]).status, 137);
  });
});

test('listeners and finished Promise bodies keep no process alive', () => {
  withFolder({
    'index.mjs': `import { DaemonBridge } from 'kavrel-wuvm';
      const b = new DaemonBridge();
      b.onEvent(() => {});
      const report = JSON.parse(await b.streamMarkdownBurst(3, 1));
      console.log(report.chunks_sent, b.latestSeq);`,
  }, (dir) => {
    const r = spawnSync(app, [dir], { encoding: 'utf8', timeout: 20000 });
    assert.equal(r.signal, null, 'ended by itself');
    assert.equal(r.stdout, '3 3\n');
    assert.equal(r.status, 0);
  });
});

test('a burst still waiting between chunks keeps the process alive until it ends', () => {
  withFolder({
    'index.mjs': `import { DaemonBridge } from 'kavrel-wuvm';
      const b = new DaemonBridge();
      b.onEvent((t) => console.log(JSON.parse(t).seq));
      b.streamMarkdownBurst(3, 50);`,
  }, (dir) => {
    const r = spawnSync(app, [dir], { encoding: 'utf8', timeout: 20000 });
    assert.equal(r.stdout, '1\n2\n3\n');
    assert.equal(r.status, 0);
  });
});
