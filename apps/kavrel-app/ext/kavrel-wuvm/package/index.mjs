// The same objects as the CommonJS entry: the addon is loaded once per environment.
import { createRequire } from 'node:module';

const native = createRequire(import.meta.url)('./index.cjs');

export const { SpikeFixtures, KavrelEnv, DaemonBridge, KavrelNativeClient } = native;
