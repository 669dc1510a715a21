// Lets ES modules anywhere import "kavrel-wuvm" by name: kavrel-app runs the interface's
// entry script with --import of this file.
import { register } from 'node:module';

register('./resolve_hook.mjs', import.meta.url);
