// Runs the core's self-test export in Node, standing in for the page: the
// module gets the imports that the page glue gives it, with Node's own
// crypto (OpenSSL) behind the primitives, and nothing else.
//
//   node selftest-run.mjs build/wasm-core/selftest.wasm
//
// Prints one line per check and exits 0 when all of them passed.
import { readFileSync } from 'node:fs';
import crypto from 'node:crypto';

const file = process.argv[2];
if (!file) {
  console.error('usage: selftest-run.mjs MODULE.wasm');
  process.exit(2);
}

let memory = null;
const bytes = () => new Uint8Array(memory.buffer);
// Copies, so that an output region may overlap an input region.
const take = (ptr, len) => Buffer.from(bytes().slice(ptr >>> 0, (ptr >>> 0) + (len >>> 0)));
const put = (ptr, data) => bytes().set(data, ptr >>> 0);

const PKCS8_X25519 = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_X25519 = Buffer.from('302a300506032b656e032100', 'hex');
const privateKey = (raw) =>
  crypto.createPrivateKey({ key: Buffer.concat([PKCS8_X25519, raw]), format: 'der', type: 'pkcs8' });
const publicKey = (raw) =>
  crypto.createPublicKey({ key: Buffer.concat([SPKI_X25519, raw]), format: 'der', type: 'spki' });

// Each import answers 0 when it did its work, 1 when it failed.
const status = (fn) => (...args) => {
  try {
    fn(...args);
    return 0;
  } catch {
    return 1;
  }
};

const calls = {};
const counted = (name, fn) => (...args) => {
  calls[name] = (calls[name] || 0) + 1;
  return fn(...args);
};

const glue = {
  vb_x25519: status((out, priv, pub) => {
    put(out, crypto.diffieHellman({ privateKey: privateKey(take(priv, 32)), publicKey: publicKey(take(pub, 32)) }));
  }),
  vb_x25519_public: status((out, priv) => {
    const der = crypto.createPublicKey(privateKey(take(priv, 32))).export({ format: 'der', type: 'spki' });
    put(out, der.subarray(der.length - 32));
  }),
  vb_aes_gcm_seal: status((key, nonce, ad, adLen, input, len, out) => {
    const c = crypto.createCipheriv('aes-256-gcm', take(key, 32), take(nonce, 12));
    c.setAAD(take(ad, adLen));
    const body = Buffer.concat([c.update(take(input, len)), c.final()]);
    put(out, Buffer.concat([body, c.getAuthTag()]));
  }),
  vb_aes_gcm_open: status((key, nonce, ad, adLen, input, len, out) => {
    const all = take(input, len);
    if (all.length < 16) throw new Error('short');
    const d = crypto.createDecipheriv('aes-256-gcm', take(key, 32), take(nonce, 12));
    d.setAAD(take(ad, adLen));
    d.setAuthTag(all.subarray(all.length - 16));
    put(out, Buffer.concat([d.update(all.subarray(0, all.length - 16)), d.final()]));
  }),
  vb_sha256: status((a, aLen, b, bLen, out) => {
    put(out, crypto.createHash('sha256').update(take(a, aLen)).update(take(b, bLen)).digest());
  }),
  vb_hmac_sha256: status((key, keyLen, a, aLen, b, bLen, out) => {
    put(out, crypto.createHmac('sha256', take(key, keyLen)).update(take(a, aLen)).update(take(b, bLen)).digest());
  }),
  vb_random_fill: status((out, len) => {
    // getRandomValues takes at most 65536 bytes at a time.
    const view = bytes().subarray(out >>> 0, (out >>> 0) + (len >>> 0));
    for (let i = 0; i < view.length; i += 65536) crypto.getRandomValues(view.subarray(i, i + 65536));
  }),
};
for (const name of Object.keys(glue)) glue[name] = counted(name, glue[name]);

let passed = 0;
let failed = 0;
const check = (name, ok, detail = '') => {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? 'ok' : 'FAILED'}: ${name}${detail ? ` (${detail})` : ''}`);
};

try {
  const module = new WebAssembly.Module(readFileSync(file));
  const wanted = WebAssembly.Module.imports(module);
  const foreign = wanted.filter((i) => i.module !== './velbrook_wasm_bg.js' || !(i.name in glue));
  check('every import is one the glue gives', foreign.length === 0,
        foreign.map((i) => `${i.module}.${i.name}`).join(', '));
  // Only the glue's namespace is offered: anything else fails to link here.
  const instance = new WebAssembly.Instance(module, { './velbrook_wasm_bg.js': glue });
  memory = instance.exports.memory;
  check('module exports its memory', memory instanceof WebAssembly.Memory);
  check('module exports vb_selftest', typeof instance.exports.vb_selftest === 'function');
  if (typeof instance.exports._initialize === 'function') instance.exports._initialize();
  const result = instance.exports.vb_selftest();
  check('vb_selftest answers 0', result === 0, result === 0 ? '' : `failed check ${result}`);
  let trapped = null;
  try {
    instance.exports.vb_selftest_abort();
  } catch (e) {
    trapped = e;
  }
  check('abort() traps', trapped instanceof WebAssembly.RuntimeError, String(trapped));
  const unused = Object.keys(glue).filter((n) => !calls[n]);
  check('self-test reached every import', unused.length === 0, unused.join(', '));
} catch (e) {
  check('module instantiates and runs', false, String(e && e.message ? e.message : e));
}
console.log(`selftest: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
