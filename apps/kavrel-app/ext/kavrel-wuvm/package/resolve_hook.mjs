// Resolves the bare name "kavrel-wuvm" to this package's ES module entry.
const entry = new URL('./index.mjs', import.meta.url).href;

export async function resolve(specifier, context, nextResolve) {
  if (specifier === 'kavrel-wuvm') return { url: entry, shortCircuit: true };
  return nextResolve(specifier, context);
}
