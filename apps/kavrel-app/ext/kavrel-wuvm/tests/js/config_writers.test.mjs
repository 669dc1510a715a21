// KavrelEnv.saveInitialConfig and saveComputerUseConfig over temporary homes: the whole
// request is checked first, and only the writers' own keys change in agent.toml.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdtempSync, writeFileSync, readFileSync, rmSync, statSync, existsSync, realpathSync, readdirSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KavrelEnv } from 'kavrel-wuvm';

function withHome(body) {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'kavrel-writers-')));
  try {
    return body(home);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

const setup = (fields) => JSON.stringify({ provider: 'openai', model_id: 'gpt-5', api_key_env: 'OPENAI_API_KEY', ...fields });
const read = (home, name) => readFileSync(join(home, name), 'utf8');

test('saveInitialConfig changes its own keys only and keeps every other byte', () => {
  withHome((home) => {
    const before = [
      '# my settings',
      'thinking_level = "high"   # chosen by hand',
      'permission = "auto"',
      '',
      '[daemon]',
      'idle_timeout_secs = 600',
      '',
      '[model]',
      '# the model I use',
      'provider = "anthropic"',
      'id = "old"',
      'base_url = "https://old.example"',
      'context_window = 200000',
      '',
      '[[models]]',
      'id = "other"',
      '',
    ].join('\n');
    writeFileSync(join(home, 'agent.toml'), before);
    const result = JSON.parse(KavrelEnv.saveInitialConfig(
      setup({ provider: ' openai ', model_id: '  gpt 5  ', base_url: '   ' }), home));
    assert.deepEqual(result, { home, config_path: join(home, 'agent.toml'),
      local_env_path: join(home, 'local.env'), wrote_api_key: false });
    assert.equal(read(home, 'agent.toml'), before
      .replace('permission = "auto"', 'permission = "ask"')
      .replace('provider = "anthropic"', 'provider = "openai"')
      .replace('id = "old"', 'id = "gpt 5"')
      .replace('base_url = "https://old.example"\n', '')
      .replace('context_window = 200000\n', 'context_window = 200000\napi_key_env = "OPENAI_API_KEY"\n'));
    assert.ok(!existsSync(join(home, 'local.env')), 'no key, no local.env');
  });
});

test('a new agent.toml gets the setup header, permission ask and thinking_level off', () => {
  withHome((home) => {
    const dir = join(home, 'new', 'home');
    KavrelEnv.saveInitialConfig(setup({ base_url: 'https://api.example/v1', thinking_level: null }), `  ${dir} `);
    assert.equal(read(dir, 'agent.toml'), [
      '# Written by kavrel desktop setup.',
      '# The API key is NOT stored in this file: see local.env in this folder.',
      '',
      'permission = "ask"',
      'thinking_level = "off"',
      '',
      '[model]',
      'provider = "openai"',
      'id = "gpt-5"',
      'base_url = "https://api.example/v1"',
      'api_key_env = "OPENAI_API_KEY"',
      '',
    ].join('\n'));
    // A model key holding a string becomes a table.
    writeFileSync(join(home, 'agent.toml'), 'model = "gpt"\nkeep = 1\n');
    KavrelEnv.saveInitialConfig(setup({ permission: 'always-approve', thinking_level: 'max', provider: 'gemini' }), home);
    assert.equal(read(home, 'agent.toml'),
      'keep = 1\npermission = "always-approve"\nthinking_level = "max"\n\n[model]\nprovider = "gemini"\nid = "gpt-5"\napi_key_env = "OPENAI_API_KEY"\n');
  });
});

test('a refused setup request names the problem and touches no file', () => {
  const cases = [
    // [request fields, message]
    [{ provider: 'OpenAI' }, "unsupported provider 'OpenAI' (expected one of: openai, deepseek, anthropic)"],
    [{ model_id: ' \t ' }, 'model id must be a non-empty single-line string'],
    [{ model_id: 'a\nb' }, 'model id must be a non-empty single-line string'],
    [{ api_key_env: '1KEY' }, "invalid environment variable name '1KEY' (use e.g. OPENAI_API_KEY)"],
    [{ base_url: 'https://a b' }, 'base_url must not contain spaces or control characters'],
    [{ permission: 'never' }, "invalid permission mode 'never'"],
    [{ thinking_level: ' huge ' }, "invalid thinking_level 'huge'"],
    [{ api_key: 'sk-\n1' }, 'API key must not contain newlines or control characters'],
  ];
  withHome((home) => {
    writeFileSync(join(home, 'agent.toml'), 'permission = "auto"\n');
    for (const [fields, message] of cases) {
      assert.throws(() => KavrelEnv.saveInitialConfig(setup(fields), home), { message }, message);
    }
    // The payload is read by the desktop's own reader of JavaScript's texts.
    const deep = `${'['.repeat(200)}${']'.repeat(200)}`;
    for (const [json, message] of [
      ['{"provider":"openai"}', 'missing field `model_id` at line 1 column 21'],
      [`${setup({})} x`, 'trailing characters at line 1 column 73'],
      ['["openai","gpt",null,"K",null,null]',
        'invalid length 6, expected struct InitialConfigRequest with 7 elements at line 1 column 35'],
      ['["openai","gpt",null,"K"]',
        'invalid length 4, expected struct InitialConfigRequest with 7 elements at line 1 column 25'],
      [`{"provider":"openai","model_id":[1],"api_key_env":"K"}`,
        'invalid type: sequence, expected a string at line 1 column 32'],
      [`{"provider":"openai","model_id":1e19,"api_key_env":"K"}`,
        'invalid type: floating point `1e19`, expected a string at line 1 column 36'],
      [`{"provider":"\\uG234"}`, 'invalid escape at line 1 column 19'],
    ]) {
      assert.throws(() => KavrelEnv.saveInitialConfig(json, home), { message: `invalid setup payload: ${message}` }, json);
    }
    // What the reader does not know is skipped however deep it nests; the checks then run.
    assert.throws(() => KavrelEnv.saveInitialConfig(setup({ later: JSON.parse(deep), provider: 'x' }), home),
      { message: "unsupported provider 'x' (expected one of: openai, deepseek, anthropic)" });
    assert.deepEqual(readdirSync(home), ['agent.toml']);
    assert.equal(read(home, 'agent.toml'), 'permission = "auto"\n');
  });
});

test('the API key goes to local.env alone, as the one line of its variable, owner-only', () => {
  withHome((home) => {
    writeFileSync(join(home, 'local.env'),
      '# keys\nOTHER=1\nexport OPENAI_API_KEY="old"\nOPENAI_API_KEY=older\nnot a key line\n');
    const r = JSON.parse(KavrelEnv.saveInitialConfig(setup({ api_key: ' sk-new\n', api_key_env: ' OPENAI_API_KEY ' }), home));
    assert.equal(r.wrote_api_key, true);
    assert.equal(read(home, 'local.env'), '# keys\nOTHER=1\nOPENAI_API_KEY=sk-new\nnot a key line\n');
    assert.equal(statSync(join(home, 'local.env')).mode & 0o777, 0o600);
    assert.ok(!read(home, 'agent.toml').includes('sk-new'), 'the key never reaches agent.toml');

    KavrelEnv.saveInitialConfig(setup({ api_key: 'sk-2', api_key_env: 'DEEPSEEK_API_KEY' }), home);
    assert.equal(read(home, 'local.env'), '# keys\nOTHER=1\nOPENAI_API_KEY=sk-new\nnot a key line\nDEEPSEEK_API_KEY=sk-2\n');
    const blank = JSON.parse(KavrelEnv.saveInitialConfig(setup({ api_key: '   ' }), home));
    assert.equal(blank.wrote_api_key, false);
  });
  withHome((home) => {
    KavrelEnv.saveInitialConfig(setup({ api_key: 'sk-1' }), home);
    assert.equal(read(home, 'local.env'), 'OPENAI_API_KEY=sk-1\n');
    assert.equal(statSync(join(home, 'local.env')).mode & 0o777, 0o600);
  });
});

const DEFAULT_TABLE = [
  '[computer_use]',
  'enabled = false',
  'direct = false',
  'permission_mode = "standard"',
  'approve_capability_manifest = false',
  'native_wayland = false',
  'telemetry = false',
  'exposure = "curated"',
  'startup_timeout_seconds = 30',
  'call_timeout_seconds = 60',
  'max_screenshots_in_context = 4',
  'save_screenshots = false',
  '',
].join('\n');

test('saveComputerUseConfig rewrites its sixteen keys and nothing else', () => {
  withHome((home) => {
    const r = JSON.parse(KavrelEnv.saveComputerUseConfig('{}', home));
    assert.deepEqual(r, { home, config_path: join(home, 'agent.toml') });
    assert.equal(read(home, 'agent.toml'), [
      '# Written by kavrel desktop settings.',
      '# The API key is NOT stored in this file: see local.env in this folder.',
      '', DEFAULT_TABLE].join('\n'));
  });
  withHome((home) => {
    const before = '# top\npermission = "ask"\n\n[computer_use]\n# mine\ncommand = "old"  # old driver\nextra = true\ntext_only = true\n\n[model]\nid = "m"\n';
    writeFileSync(join(home, 'agent.toml'), before);
    KavrelEnv.saveComputerUseConfig(JSON.stringify({
      enabled: true, command: ' cua ', permission_mode: 'BOUNDED', capability_manifest: '~/caps.json',
      approve_capability_manifest: true, overlay: false, text_only: null, exposure: ' All ',
      startup_timeout_seconds: 2.5, call_timeout_seconds: 30.0, max_screenshots_in_context: 50,
    }), home);
    assert.equal(read(home, 'agent.toml'), [
      '# top', 'permission = "ask"', '', '[computer_use]', '# mine',
      'command = "cua"  # old driver', 'extra = true', 'enabled = true', 'direct = false',
      'permission_mode = "bounded"', 'capability_manifest = "~/caps.json"',
      'approve_capability_manifest = true', 'overlay = false', 'native_wayland = false',
      'telemetry = false', 'exposure = "all"', 'startup_timeout_seconds = 2.5',
      'call_timeout_seconds = 30', 'max_screenshots_in_context = 50', 'save_screenshots = false',
      '', '[model]', 'id = "m"', ''].join('\n'));
  });
});

test('a refused computer-use request names the problem and touches no file', () => {
  const cases = [
    // [request, message]
    [{ command: 'a\u0007' }, 'command must be a single-line string without control characters'],
    [{ socket: 'a\nb' }, 'socket must be a single-line string without control characters'],
    [{ socket: '/s', direct: true }, 'socket and direct cannot both be enabled (--socket and --direct are mutually exclusive)'],
    [{ permission_mode: ' Strict ' }, "invalid permission_mode 'strict' (expected 'standard' or 'bounded')"],
    [{ capability_manifest: 'caps.json' }, 'capability_manifest must be an absolute or ~/ path'],
    [{ capability_manifest: 'C:\\caps.json' }, 'capability_manifest must be an absolute or ~/ path'],
    [{ capability_manifest: '~caps' }, 'capability_manifest must be an absolute or ~/ path'],
    [{ permission_mode: 'bounded', socket: '/s', capability_manifest: '~', approve_capability_manifest: true },
      "permission_mode = 'bounded' cannot be enforced with socket (--socket connects to an external cua-driver daemon that ignores child env vars)"],
    [{ permission_mode: 'bounded', capability_manifest: '/caps.json' },
      "permission_mode = 'bounded' requires both an approved capability_manifest path and approve_capability_manifest = true"],
    [{ exposure: 'none' }, "invalid exposure 'none' (expected 'curated', 'deferred', or 'all')"],
    [{ startup_timeout_seconds: 300.5 }, 'startup_timeout_seconds must be a number between 1 and 300'],
    [{ startup_timeout_seconds: 0.5 }, 'startup_timeout_seconds must be a number between 1 and 300'],
    [{ call_timeout_seconds: 601 }, 'call_timeout_seconds must be a number between 1 and 600'],
    [{ max_screenshots_in_context: 51 }, 'max_screenshots_in_context must be an integer from 0 to 50'],
  ];
  withHome((home) => {
    for (const [request, message] of cases) {
      assert.throws(() => KavrelEnv.saveComputerUseConfig(JSON.stringify(request), home), { message }, message);
    }
    for (const [json, message] of [
      ['{"enabled":"yes"}', 'invalid type: string "yes", expected a boolean at line 1 column 16'],
      ['{"command":{}}', 'invalid type: map, expected a string at line 1 column 11'],
      ['{"max_screenshots_in_context":1e19}', 'invalid type: floating point `1e19`, expected u32 at line 1 column 34'],
    ]) {
      assert.throws(() => KavrelEnv.saveComputerUseConfig(json, home), { message: `invalid computer_use payload: ${message}` }, json);
    }
    assert.deepEqual(readdirSync(home), []);
    // The edges pass.
    for (const request of [{ startup_timeout_seconds: 300, call_timeout_seconds: 1 },
      { capability_manifest: '~\\caps' }, { capability_manifest: '~' }, { capability_manifest: '/abs/m.json' }]) {
      KavrelEnv.saveComputerUseConfig(JSON.stringify(request), home);
    }
  });
});
