// Shared by the KavrelEnv suites: a temporary folder and a set of environment variables for the
// length of one body, put back afterwards also when the body is async.
import { mkdtempSync, rmSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// `names` are cleared first; `vars` (an object, or a function of the folder) sets some of them
// (undefined: left unset).
export function withEnv(names, vars, body) {
  const saved = Object.fromEntries(names.map((k) => [k, process.env[k]]));
  const dir = realpathSync(mkdtempSync(join(tmpdir(), 'kavrel-env-')));
  const restore = () => {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k]; else process.env[k] = v;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  let result;
  try {
    for (const k of names) delete process.env[k];
    for (const [k, v] of Object.entries(typeof vars === 'function' ? vars(dir) : vars)) {
      if (v !== undefined) process.env[k] = v;
    }
    result = body(dir);
  } catch (e) {
    restore();
    throw e;
  }
  if (result && typeof result.then === 'function') return result.finally(restore);
  restore();
  return result;
}
