// KavrelEnv.migrateLegacyHome over temporary user homes: whole or nothing for a fresh home,
// file by file into an existing one, transcripts under their writers' lock.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, symlinkSync, readdirSync,
  lstatSync, statSync, realpathSync, chmodSync, existsSync,
} from 'node:fs';
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KavrelEnv } from 'kavrel-wuvm';

function userHome() {
  return realpathSync(mkdtempSync(join(tmpdir(), 'kavrel-migrate-')));
}

function put(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const p = join(root, rel);
    mkdirSync(join(p, '..'), { recursive: true });
    writeFileSync(p, content);
  }
}

// Every entry below root with its kind, mode and content, to show that nothing changed.
function snapshot(root) {
  const out = {};
  const walk = (dir, rel) => {
    for (const name of readdirSync(dir).sort()) {
      const p = join(dir, name);
      const r = rel ? `${rel}/${name}` : name;
      const st = lstatSync(p);
      if (st.isDirectory()) {
        out[r] = `dir ${st.mode}`;
        walk(p, r);
      } else if (st.isFile()) {
        out[r] = `file ${st.mode} ${readFileSync(p, 'utf8')}`;
      } else {
        out[r] = `other ${st.mode}`;
      }
    }
  };
  walk(root, '');
  return out;
}

function migrate(home, force) {
  return JSON.parse(KavrelEnv.migrateLegacyHome(home, force));
}

test('a fresh home receives the legacy tree whole, without the excluded entries', async () => {
  const home = userHome();
  const legacy = join(home, '.tolv-python');
  try {
    put(legacy, {
      'agent.toml': 'permission = "ask"\n',
      'local.env': 'OPENAI_API_KEY=sk-secret\n',
      'B.txt': 'upper case sorts first\n',
      'a.txt': 'a\n',
      'daemon/daemon.json': '{}',
      'deep/daemon/kept.txt': 'kept\n',
      'sessions/abc.jsonl': '{"n":1}\n',
      'sessions/.locks/abc.jsonl.lock': '',
      'notes/.locks/kept.lock': '',
      '.migrated-from-tolv-python': 'old marker',
    });
    chmodSync(join(legacy, 'local.env'), 0o644);
    symlinkSync(join(legacy, 'a.txt'), join(legacy, 'link-to-file'));
    symlinkSync(join(legacy, 'deep'), join(legacy, 'link-to-folder'));
    symlinkSync(join(legacy, 'missing'), join(legacy, 'link-to-nothing'));
    // FIFOs, sockets and devices are skipped: reading a FIFO would hang the call.
    assert.equal(spawnSync('mkfifo', [join(legacy, 'fifo')]).status, 0);
    const server = createServer();
    await new Promise((done) => server.listen(join(legacy, 'socket'), done));
    const before = snapshot(legacy);

    const report = migrate(home);
    const after = snapshot(legacy);
    server.close();
    const target = join(home, '.kavrel');
    assert.deepEqual(report, {
      source: legacy,
      target,
      copied: ['B.txt', 'a.txt', 'agent.toml', 'deep/daemon/kept.txt', 'link-to-file', 'local.env',
        'notes/.locks/kept.lock', 'sessions/abc.jsonl'],
      overwritten: [],
      skipped_existing: [],
    });
    assert.deepEqual(after, before, 'the legacy home is only read');
    assert.deepEqual(readdirSync(home).sort(), ['.kavrel', '.tolv-python']);
    assert.deepEqual(readdirSync(target).sort(), ['.migrated-from-tolv-python', 'B.txt', 'a.txt',
      'agent.toml', 'deep', 'link-to-file', 'local.env', 'notes', 'sessions']);
    assert.deepEqual(readdirSync(join(target, 'sessions')), ['abc.jsonl']);
    assert.ok(lstatSync(join(target, 'link-to-file')).isFile(), 'a link to a file becomes a file');
    assert.equal(readFileSync(join(target, 'link-to-file'), 'utf8'), 'a\n');
    // The copied secrets are the user's alone, and so is the new home.
    assert.equal(statSync(join(target, 'local.env')).mode & 0o777, 0o600);
    assert.equal(statSync(target).mode & 0o077, 0);

    const markerText = readFileSync(join(target, '.migrated-from-tolv-python'), 'utf8');
    const marker = JSON.parse(markerText);
    assert.deepEqual(Object.keys(marker),
      ['version', 'migrated_at_unix', 'source', 'copied', 'overwritten', 'skipped_existing']);
    assert.deepEqual({ ...marker, migrated_at_unix: 0 },
      { version: 1, migrated_at_unix: 0, source: legacy, copied: 8, overwritten: 0, skipped_existing: 0 });
    assert.ok(Math.abs(marker.migrated_at_unix - Date.now() / 1000) < 60);
    assert.ok(markerText.startsWith('{\n  "version": 1,\n') && markerText.endsWith('}\n'));

  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('a failure midway leaves no new home and the legacy home as it was', () => {
  const home = userHome();
  const legacy = join(home, '.tolv-python');
  try {
    put(legacy, { 'agent.toml': 'x = 1\n', 'sessions/s.jsonl': '{}\n' });
    // A regular file that cannot be read: the copy fails after the files before it were written.
    symlinkSync('/proc/self/mem', join(legacy, 'unreadable'));
    const before = snapshot(legacy);
    assert.throws(() => KavrelEnv.migrateLegacyHome(home), (e) => e instanceof Error && e.message.length > 0);
    assert.deepEqual(readdirSync(home), ['.tolv-python'], 'no .kavrel and no .kavrel.migrating- folder');
    assert.deepEqual(snapshot(legacy), before);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('into an existing home, files already there stay unless forced; folders always stay', () => {
  const home = userHome();
  const legacy = join(home, '.tolv-python');
  const target = join(home, '.kavrel');
  try {
    put(legacy, { 'agent.toml': 'legacy\n', 'local.env': 'A=1\n', 'logs': 'a file here\n' });
    put(target, { 'agent.toml': 'current\n', 'logs/keep.txt': 'keep\n' });

    assert.deepEqual(migrate(home), { source: legacy, target, copied: ['local.env'],
      overwritten: [], skipped_existing: ['agent.toml', 'logs'] });
    assert.equal(readFileSync(join(target, 'agent.toml'), 'utf8'), 'current\n');

    // A second run copies nothing new and rewrites the marker with its own counts.
    const again = migrate(home, false);
    assert.deepEqual([again.copied, again.skipped_existing], [[], ['agent.toml', 'local.env', 'logs']]);
    const marker = JSON.parse(readFileSync(join(target, '.migrated-from-tolv-python'), 'utf8'));
    assert.deepEqual([marker.copied, marker.overwritten, marker.skipped_existing], [0, 0, 3]);

    const forced = migrate(home, true);
    assert.deepEqual([forced.overwritten, forced.skipped_existing], [['agent.toml', 'local.env'], ['logs']]);
    assert.equal(readFileSync(join(target, 'agent.toml'), 'utf8'), 'legacy\n');
    assert.equal(statSync(join(target, 'local.env')).mode & 0o777, 0o600);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('transcripts keep their complete lines only; other .jsonl files are copied byte for byte', () => {
  const home = userHome();
  const legacy = join(home, '.tolv-python');
  const cases = [
    // [transcript content, copied content, why]
    ['{"a":1}\n{"b":2}\n', '{"a":1}\n{"b":2}\n', 'complete lines'],
    ['{"a":1}\n{"b":', '{"a":1}\n', 'an unfinished last line is dropped'],
    ['{"a":1}', '{"a":1}\n', 'one whole JSON value gets its line feed'],
    ['  {"a":1} ', '  {"a":1} \n', 'white space around one value is allowed'],
    ['{"a":', '', 'a partial value becomes an empty file'],
    ['', '', 'empty stays empty'],
  ];
  try {
    const files = {};
    cases.forEach(([content], i) => {
      files[`sessions/t${i}.jsonl`] = content;
      files[`sessions/sub/n${i}.jsonl`] = content;
      files[`other/o${i}.jsonl`] = content;
    });
    put(legacy, files);
    migrate(home);
    const target = join(home, '.kavrel');
    cases.forEach(([content, copied, why], i) => {
      assert.equal(readFileSync(join(target, `sessions/t${i}.jsonl`), 'utf8'), copied, why);
      assert.equal(readFileSync(join(target, `sessions/sub/n${i}.jsonl`), 'utf8'), copied, `${why} (sub-folder)`);
      assert.equal(readFileSync(join(target, `other/o${i}.jsonl`), 'utf8'), content, `${why} (outside sessions)`);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

// Holds the transcript lock byte from another process until killed.
async function holdTranscriptLock(lockFile) {
  const script = [
    'import fcntl, os, sys, time',
    'f = open(sys.argv[1], "r+")',
    'fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0x40000000, os.SEEK_SET)',
    'print("locked", flush=True)',
    'time.sleep(30)',
  ].join('\n');
  const child = spawn('/usr/bin/python3', ['-c', script, lockFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((done, failed) => {
    child.stdout.on('data', (d) => { if (String(d).includes('locked')) done(); });
    child.on('exit', (code) => failed(new Error(`lock holder exited with ${code}`)));
  });
  return child;
}

test('a transcript whose lock another process keeps holding is copied without the lock after the wait', async () => {
  const home = userHome();
  const legacy = join(home, '.tolv-python');
  try {
    put(legacy, {
      'sessions/busy.jsonl': '{"n":1}\n{"n":',
      'sessions/.locks/busy.jsonl.lock': '',
      'sessions/free.jsonl': '{"n":2}\n',
      'sessions/.locks/free.jsonl.lock': '',
    });
    const before = snapshot(legacy);
    const holder = await holdTranscriptLock(join(legacy, 'sessions/.locks/busy.jsonl.lock'));
    try {
      const started = Date.now();
      const report = migrate(home);
      const waited = Date.now() - started;
      assert.ok(waited >= 450, `the busy lock was waited for (${waited} ms)`);
      assert.deepEqual(report.copied, ['sessions/busy.jsonl', 'sessions/free.jsonl']);
      assert.equal(readFileSync(join(home, '.kavrel/sessions/busy.jsonl'), 'utf8'), '{"n":1}\n');
      assert.equal(readFileSync(join(home, '.kavrel/sessions/free.jsonl'), 'utf8'), '{"n":2}\n');
      assert.ok(!existsSync(join(home, '.kavrel/sessions/.locks')), 'lock folders are not copied');
      assert.deepEqual(readdirSync(home).filter((n) => n.startsWith('.kavrel.migrating-')), []);
      assert.deepEqual(snapshot(legacy), before, 'the legacy home is untouched');
    } finally {
      holder.kill();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('without a legacy home folder the call fails with its path', () => {
  const home = userHome();
  try {
    const message = `legacy home directory does not exist: ${join(home, '.tolv-python')}`;
    assert.throws(() => KavrelEnv.migrateLegacyHome(`  ${home}  `), { message });
    writeFileSync(join(home, '.tolv-python'), 'a file, not a folder');
    assert.throws(() => KavrelEnv.migrateLegacyHome(home), { message });
    assert.deepEqual(readdirSync(home), ['.tolv-python']);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
