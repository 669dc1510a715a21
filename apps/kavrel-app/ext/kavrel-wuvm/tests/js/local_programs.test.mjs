// KavrelEnv's images, clipboard, configuration summary, IDE hand-off and end-to-end sandbox,
// with small fake programs on PATH that record their arguments and input.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, chmodSync, realpathSync,
  existsSync, symlinkSync, truncateSync,
} from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { KavrelEnv } from 'kavrel-wuvm';
import { withEnv as withVariables } from './temp_env.mjs';

const VARIABLES = ['PATH', 'HOME', 'USERPROFILE', 'KAVREL_IDE', 'TOLV_CUA_DRIVER_CMD', 'CUA_DRIVER_BIN',
  'KAVREL_HOME', 'TOLV_HOME'];
const SYSTEM_PATH = process.env.PATH;

const withEnv = (vars, body) => withVariables(VARIABLES, vars, body);

// A program that appends its arguments (one per line, then "--") and its input to `log`, and
// exits with `code`.
function fakeProgram(bin, name, log, code = 0) {
  mkdirSync(bin, { recursive: true });
  const p = join(bin, name);
  writeFileSync(p, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done >> '${log}'\n` +
    `printf -- '--\\n' >> '${log}'\n[ -t 0 ] || cat >> '${log}'\nexit ${code}\n`);
  chmodSync(p, 0o755);
  return p;
}

async function eventually(check) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail('timed out waiting');
}

test('readImageFileBase64: media types by extension, checked before the file is read', async () => {
  await withEnv({}, (dir) => {
    const cases = [
      // [file name, mime type or null when refused]
      ['photo.PNG', 'image/png'], ['photo.Jpeg', 'image/jpeg'], ['photo.jpg', 'image/jpeg'],
      ['a.b.gif', 'image/gif'], ['x.webp', 'image/webp'],
      ['photo.bmp', null], ['photo', null], ['.png', null], ['photo.', null],
    ];
    for (const [name, mime] of cases) {
      const path = join(dir, name);
      if (mime === null) {
        // Refused also when the file does not exist: nothing is looked at first.
        assert.throws(() => KavrelEnv.readImageFileBase64(path),
          { message: 'unsupported image extension (expected png, jpg, jpeg, gif, or webp)' }, name);
        continue;
      }
      writeFileSync(path, 'abc');
      assert.deepEqual(JSON.parse(KavrelEnv.readImageFileBase64(path)),
        { kind: 'image', mime_type: mime, data: 'YWJj', name }, name);
    }
  });
});

test('readImageFileBase64: Base64 padding, the 10 MiB limit, and files that cannot be read', async () => {
  await withEnv({}, (dir) => {
    const sizes = [[0, ''], [1, 'AA=='], [2, 'AAA='], [3, 'AAAA']];
    for (const [n, data] of sizes) {
      writeFileSync(join(dir, 'z.png'), Buffer.alloc(n));
      assert.equal(JSON.parse(KavrelEnv.readImageFileBase64(join(dir, 'z.png'))).data, data, String(n));
    }
    const big = join(dir, 'big.png');
    writeFileSync(big, '');
    truncateSync(big, 10485760);
    assert.equal(JSON.parse(KavrelEnv.readImageFileBase64(big)).data.length, 13981016);
    truncateSync(big, 10485761);
    assert.throws(() => KavrelEnv.readImageFileBase64(big), { message: 'image attachment exceeds 10 MiB limit' });
    assert.throws(() => KavrelEnv.readImageFileBase64(join(dir, 'gone.png')),
      { message: `cannot stat image ${join(dir, 'gone.png')}: No such file or directory` });
    mkdirSync(join(dir, 'folder.png'));
    assert.throws(() => KavrelEnv.readImageFileBase64(join(dir, 'folder.png')),
      (e) => e.message.startsWith(`cannot read image ${join(dir, 'folder.png')}: `));
    // A FIFO is refused, never read: reading it would block the UI thread.
    execFileSync('mkfifo', [join(dir, 'pipe.png')]);
    assert.throws(() => KavrelEnv.readImageFileBase64(join(dir, 'pipe.png')),
      (e) => e.message.startsWith('cannot read image '));
  });
});

test('readImageFileBase64: "~/" paths against HOME, else USERPROFILE, else as they stand', async () => {
  await withEnv({}, (dir) => {
    for (const home of ['h', 'u']) {
      mkdirSync(join(dir, home, 'Pictures'), { recursive: true });
      writeFileSync(join(dir, home, 'Pictures', 'cat.png'), home);
    }
    const typed = '  ~/Pictures//cat.png  ';
    process.env.USERPROFILE = join(dir, 'u');
    assert.equal(JSON.parse(KavrelEnv.readImageFileBase64(typed)).data, 'dQ==');
    process.env.HOME = join(dir, 'h');
    assert.equal(JSON.parse(KavrelEnv.readImageFileBase64(typed)).data, 'aA==');
    delete process.env.HOME;
    delete process.env.USERPROFILE;
    assert.throws(() => KavrelEnv.readImageFileBase64(typed), { message: /^cannot stat image ~\/Pictures\/\/cat\.png: / });
  });
});

test('pickImageFiles loads what the dialog returns and reports each failure on its own', async () => {
  await withEnv((dir) => ({ PATH: join(dir, 'bin') }), async (dir) => {
    const good = join(dir, 'good.png');
    writeFileSync(good, 'ab');
    const text = join(dir, 'notes.txt');
    writeFileSync(text, 'x');
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'zenity'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${join(dir, 'argv')}'\nprintf '%s\\n%s\\n' '${good}' '${text}'\n`);
    chmodSync(join(bin, 'zenity'), 0o755);
    const r = JSON.parse(await KavrelEnv.pickImageFiles());
    assert.deepEqual(r, {
      attachments: [{ kind: 'image', mime_type: 'image/png', data: 'YWI=', name: 'good.png' }],
      errors: ['notes.txt: unsupported image extension (expected png, jpg, jpeg, gif, or webp)'],
    });
    const argv = readFileSync(join(dir, 'argv'), 'utf8');
    assert.ok(argv.includes('--multiple') && argv.includes('*.png *.jpg *.jpeg *.gif *.webp'), argv);

    writeFileSync(join(bin, 'zenity'), '#!/bin/sh\nexit 1\n');
    assert.deepEqual(JSON.parse(await KavrelEnv.pickImageFiles()), { attachments: [], errors: [] });
    process.env.PATH = join(dir, 'nothing');
    await assert.rejects(KavrelEnv.pickImageFiles(), { message: /^file dialog unavailable: / });
  });
});

test('copyToClipboard: wl-copy, else xclip, else xsel, the text on standard input', async () => {
  await withEnv((dir) => ({ PATH: `${join(dir, 'bin')}:${SYSTEM_PATH}` }), (dir) => {
    const bin = join(dir, 'bin');
    const log = join(dir, 'log');
    fakeProgram(bin, 'xsel', log);
    assert.equal(KavrelEnv.copyToClipboard('héllo\nworld'), true);
    assert.equal(readFileSync(log, 'utf8'), '--clipboard\n--input\n--\nhéllo\nworld');
    rmSync(log);
    fakeProgram(bin, 'xclip', log, 1);
    assert.equal(KavrelEnv.copyToClipboard('x'), true, 'a failing xclip passes on to xsel');
    assert.equal(readFileSync(log, 'utf8'), '-selection\nclipboard\n--\nx--clipboard\n--input\n--\nx');
    rmSync(log);
    fakeProgram(bin, 'wl-copy', log);
    assert.equal(KavrelEnv.copyToClipboard(''), true);
    assert.equal(readFileSync(log, 'utf8'), '--\n');
  });
  await withEnv((dir) => ({ PATH: join(dir, 'bin') }), (dir) => {
    fakeProgram(join(dir, 'bin'), 'xsel', join(dir, 'log'), 3);
    assert.equal(KavrelEnv.copyToClipboard('x'), false);
    process.env.PATH = join(dir, 'none');
    assert.equal(KavrelEnv.copyToClipboard('x'), false);
  });
});

test('readConfigSummary reports the home without secrets', async () => {
  await withEnv((dir) => ({ PATH: join(dir, 'bin') }), (dir) => {
    const home = join(dir, 'home');
    let r = JSON.parse(KavrelEnv.readConfigSummary(home));
    assert.deepEqual([r.config_exists, r.trusted_project_count, r.skills_count, r.settings, r.cua_driver_binary],
      [false, 0, 0, [], null]);
    assert.deepEqual(Object.keys(r), ['config_path', 'config_exists', 'has_model', 'provider', 'model_id',
      'base_url', 'api_key_env', 'permission', 'thinking_level', 'has_api_key', 'trust_store_path',
      'trusted_project_count', 'skills_dir', 'skills_count', 'computer_use', 'cua_driver_binary', 'settings']);
    mkdirSync(join(home, 'agent'), { recursive: true });
    mkdirSync(join(home, 'skills', 'one'), { recursive: true });
    writeFileSync(join(home, 'skills', 'two.md'), '');
    writeFileSync(join(home, 'agent', 'trust.json'), '{"projects":{"/a":{},"/b":{}}}');
    writeFileSync(join(home, 'agent.toml'), [
      'permission = "ask"', '# provider = "x"', '   ', '[model]', 'provider = "openai"  # mine',
      'api_key_env = "OPENAI_API_KEY"', 'id = "GPT-TOKEN-1"', 'password="p"', '=bare', '',
    ].join('\r\n'));
    r = JSON.parse(KavrelEnv.readConfigSummary(` ${home} `));
    assert.deepEqual(r.settings, [['permission', '"ask"'], ['provider', '"openai"  # mine'], ['', 'bare']]);
    // The "=bare" line makes the file no TOML: the overview reads nothing, the lines still count.
    assert.deepEqual([r.trusted_project_count, r.skills_count, r.config_exists, r.provider],
      [2, 2, true, null]);
    writeFileSync(join(home, 'agent', 'trust.json'), '{"projects":[1,2]}');
    assert.equal(JSON.parse(KavrelEnv.readConfigSummary(home)).trusted_project_count, 0);
  });
});

test('readConfigSummary finds the computer-use driver from the first source that decides', async () => {
  await withEnv((dir) => ({ PATH: `:${join(dir, 'bin')}` }), (dir) => {
    const home = join(dir, 'home');
    mkdirSync(home);
    const driver = () => JSON.parse(KavrelEnv.readConfigSummary(home)).cua_driver_binary;
    const exe = fakeProgram(join(dir, 'bin'), 'cua-driver.exe', '/dev/null');
    const named = fakeProgram(join(dir, 'bin'), 'mydriver.exe', '/dev/null');
    const other = fakeProgram(join(dir, 'opt'), 'other', '/dev/null');
    assert.equal(driver(), exe);
    process.env.TOLV_CUA_DRIVER_CMD = '   ';
    process.env.CUA_DRIVER_BIN = 'mydriver';
    assert.equal(driver(), named, 'a blank variable does not decide; ".exe" is tried');
    process.env.CUA_DRIVER_BIN = 'MyDriver.EXE';
    assert.equal(driver(), null, 'a name ending in .exe is not extended, and the lookup is final');
    process.env.TOLV_CUA_DRIVER_CMD = other;
    assert.equal(driver(), other);
    writeFileSync(join(home, 'agent.toml'), '[computer_use]\ncommand = "not-on-path"\n');
    assert.equal(driver(), null, 'the configured command decides even when it is not found');
    writeFileSync(join(home, 'agent.toml'), '[computer_use]\ncommand = "./missing/driver"\n');
    assert.equal(driver(), null);
    process.chdir(dir);
    try {
      // An empty PATH entry is not the current folder.
      fakeProgram(dir, 'here', '/dev/null');
      writeFileSync(join(home, 'agent.toml'), '[computer_use]\ncommand = "here"\n');
      assert.equal(driver(), null);
    } finally {
      process.chdir('/');
    }
  });
});

test('openInIde starts the chosen launcher with the path and does not wait for it', async () => {
  await withEnv((dir) => ({ PATH: join(dir, 'bin') }), async (dir) => {
    const project = join(dir, 'project');
    mkdirSync(project);
    const log = join(dir, 'log');
    for (const l of ['code', 'code-insiders', 'cursor', 'zed', 'windsurf']) fakeProgram(join(dir, 'bin'), l, join(dir, `${l}.log`));
    const launched = async (launcher) => {
      await eventually(() => existsSync(join(dir, `${launcher}.log`)));
      const text = readFileSync(join(dir, `${launcher}.log`), 'utf8');
      rmSync(join(dir, `${launcher}.log`));
      return text;
    };
    assert.equal(KavrelEnv.openInIde(project, ' code-insiders '), `opened ${project} in code-insiders`);
    assert.equal(await launched('code-insiders'), `${project}\n--\n`);
    process.env.KAVREL_IDE = ' cursor ';
    assert.equal(KavrelEnv.openInIde(project, '  '), `opened ${project} in cursor`);
    await launched('cursor');
    delete process.env.KAVREL_IDE;
    const file = join(project, 'main.rs');
    writeFileSync(file, '');
    assert.equal(KavrelEnv.openInIde(file), `opened ${file} in code`);
    assert.equal(await launched('code'), `${file}\n--\n`);

    assert.throws(() => KavrelEnv.openInIde(project, 'Code'),
      { message: "unsupported IDE launcher 'Code' (expected one of: code, code-insiders, cursor, zed, windsurf)" });
    assert.throws(() => KavrelEnv.openInIde(join(dir, 'missing'), 'vim'),
      { message: `workspace path does not exist: ${join(dir, 'missing')}` });
    rmSync(join(dir, 'bin', 'zed'));
    assert.throws(() => KavrelEnv.openInIde(project, 'zed'),
      { message: `failed to launch 'zed' for ${project}: No such file or directory` });
    assert.ok(!existsSync(log));
  });
});

function git(repo, ...args) {
  return execFileSync('git', ['-C', repo, ...args], { encoding: 'utf8' });
}

test('createE2eSandbox builds a home and a repository with one commit and one change', () => {
  const made = [];
  try {
    for (const [label, word] of [[undefined, 'ovo'], ['', 'ovo'], ['  ', 'ovo'], [' my run ', ' my run ']]) {
      const s = JSON.parse(KavrelEnv.createE2eSandbox(label));
      made.push(s.root);
      assert.deepEqual(Object.keys(s), ['root', 'home', 'repo_path']);
      assert.equal(dirname(s.root), tmpdir());
      assert.ok(s.root.slice(tmpdir().length + 1).startsWith(`kv-${word}-${process.pid}-`), s.root);
      assert.match(s.root, /-[0-9a-f]{8}$/);
      assert.deepEqual([s.home, s.repo_path], [join(s.root, 'home'), join(s.root, 'repo')]);
    }
    const repo = join(made[0], 'repo');
    assert.equal(git(repo, 'branch', '--show-current'), 'main\n');
    assert.equal(git(repo, 'log', '--format=%s'), 'initial commit\n');
    assert.equal(git(repo, 'status', '--porcelain'), ' M hello.rs\n');
    assert.match(readFileSync(join(repo, 'hello.rs'), 'utf8'), /verified diff edit/);
  } finally {
    for (const root of made) rmSync(root, { recursive: true, force: true });
  }
});

test('a sandbox label cannot lead out of the temporary folder', () => {
  for (const label of ['../escape', 'a/b', '..', 'a\\b', `/${'..'}/etc`]) {
    assert.throws(() => KavrelEnv.createE2eSandbox(label),
      { message: "sandbox label must not contain a path separator or '..'" }, label);
  }
});

test('writeE2eFile writes inside a repository under the temporary folder, nowhere else', () => {
  const s = JSON.parse(KavrelEnv.createE2eSandbox('write'));
  const outside = realpathSync(mkdtempSync(join(tmpdir(), 'kavrel-outside-')));
  try {
    assert.equal(KavrelEnv.writeE2eFile(s.repo_path, ' src//deep/./new.txt ', 'contént'), true);
    assert.equal(readFileSync(join(s.repo_path, 'src', 'deep', 'new.txt'), 'utf8'), 'contént');
    const unclean = "rel_path must be a clean relative path without '..' or root";
    for (const rel of ['../x', 'a/../b', './a', '/etc/x', '   ', 'C:/x', 'a/..']) {
      assert.throws(() => KavrelEnv.writeE2eFile(s.repo_path, rel, 'x'), { message: unclean }, rel);
    }
    assert.throws(() => KavrelEnv.writeE2eFile(join(s.root, 'missing'), 'a', 'x'),
      { message: 'invalid repo_path: No such file or directory' });
    assert.throws(() => KavrelEnv.writeE2eFile(process.cwd() === '/' ? '/usr' : '/', 'a', 'x'),
      { message: 'write_e2e_file is restricted to repositories under system temp_dir' });

    // Links are followed when checking: none may lead the write out of the repository.
    const leaves = 'rel_path must not lead outside the repository';
    symlinkSync(outside, join(s.repo_path, 'out'));
    assert.throws(() => KavrelEnv.writeE2eFile(s.repo_path, 'out/x', 'x'), { message: leaves });
    symlinkSync(join(outside, 'target.txt'), join(s.repo_path, 'dangling'));
    assert.throws(() => KavrelEnv.writeE2eFile(s.repo_path, 'dangling', 'x'), { message: leaves });
    assert.ok(!existsSync(join(outside, 'x')) && !existsSync(join(outside, 'target.txt')));
    symlinkSync(join(s.repo_path, 'src'), join(s.repo_path, 'inside'));
    assert.equal(KavrelEnv.writeE2eFile(s.repo_path, 'inside/y.txt', 'y'), true);
    assert.equal(readFileSync(join(s.repo_path, 'src', 'y.txt'), 'utf8'), 'y');
    // A repository reached through a link from the temporary folder to elsewhere is outside.
    symlinkSync('/usr', join(s.root, 'repo-link'));
    assert.throws(() => KavrelEnv.writeE2eFile(join(s.root, 'repo-link'), 'a', 'x'),
      { message: 'write_e2e_file is restricted to repositories under system temp_dir' });
  } finally {
    rmSync(s.root, { recursive: true, force: true });
    rmSync(outside, { recursive: true, force: true });
  }
});
