// What the Node tests share: the page's module loaded through the glue as a
// page would use it, and a responder for it to talk to, the core's Noise
// responder with a multiplexer as side 1 from the module's test build, in an
// instance (and a glue) of its own.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
export const buildDir = process.env.VELBROOK_WASM_DIR || path.join(root, 'build/wasm');
export const modulePath = path.join(buildDir, 'velbrook_wasm_bg.wasm');
export const testModulePath = path.join(buildDir, 'velbrook_wasm_test.wasm');

export const encode = (s) => new TextEncoder().encode(s);
export const decode = (b) => new TextDecoder().decode(b);
export const hex = (b) => Buffer.from(b).toString('hex');

// The glue, loaded once as the page loads it.
let loaded = null;
export function page() {
  loaded ??= import('../velbrook_wasm.js').then((glue) => {
    const exports = glue.initSync(readFileSync(modulePath));
    return { ...glue, exports };
  });
  return loaded;
}

// Raw calls into the test build, following the module's calling convention.
class Raw {
  constructor(exports) {
    this.w = exports;
  }
  view(ptr, len) {
    return new Uint8Array(this.w.memory.buffer, ptr >>> 0, len >>> 0);
  }
  call(name, numbers, inputs) {
    const w = this.w;
    const total = inputs.reduce((n, b) => n + b.length, 0);
    const base = w.vb_alloc(total) >>> 0;
    const args = numbers.slice();
    let at = base;
    for (const b of inputs) {
      this.view(at, b.length).set(b);
      args.push(at, b.length);
      at += b.length;
    }
    const status = w[name](...args);
    const r = new Uint32Array(w.memory.buffer, w.vb_result() >>> 0, 15);
    const out = {
      value: r[0],
      value2: r[1],
      parts: Array.from({ length: r[2] }, (_, i) => this.view(r[3 + 2 * i], r[4 + 2 * i]).slice()),
    };
    w.vb_free(base);
    if (status !== 0) throw new Error(decode(out.parts[0]));
    return out;
  }
}

const KINDS = [undefined, 'opened', 'data', 'writable', 'closed', 'reset'];

// The other end of a session: accepts a Link's hello and then speaks as
// side 1 of the multiplexer.
export class Peer {
  static async instance() {
    const bg = await import('../velbrook_wasm_bg.js?peer');
    const module = new WebAssembly.Module(readFileSync(testModulePath));
    const instance = new WebAssembly.Instance(module, { './velbrook_wasm_bg.js': bg });
    bg.__wbg_set_wasm(instance.exports);
    instance.exports._initialize?.();
    return new Raw(instance.exports);
  }

  // hostPrivate: hex; hello: the Link's first message.
  constructor(raw, hostPrivate, hello, hostId = 'direct', conn = 'direct') {
    this.raw = raw;
    const r = raw.call('peer_accept', [], [encode(hostPrivate), encode(hostId), encode(conn), hello]);
    this.slot = r.value;
    this.gen = r.value2;
    [this.answer, this.payload] = r.parts;
    this.initiatorKey = decode(r.parts[2]);
  }
  #h() {
    return [this.slot, this.gen];
  }
  open(meta) {
    return this.raw.call('link_open', this.#h(), [meta]).value;
  }
  send(id, data) {
    return this.raw.call('link_send', [...this.#h(), id], [data]).value === 1;
  }
  ack(id, n) {
    this.raw.call('link_ack', [...this.#h(), id, n], []);
  }
  close(id) {
    this.raw.call('link_close', [...this.#h(), id], []);
  }
  reset(id, reason) {
    this.raw.call('link_reset', [...this.#h(), id], [encode(reason)]);
  }
  receive(message) {
    const r = this.raw.call('link_receive', this.#h(), [message]);
    const t = KINDS[r.value];
    if (!t) return undefined;
    const ev = { t, id: r.value2 };
    if (t === 'opened') ev.metadata = r.parts[0];
    if (t === 'data') ev.data = r.parts[0];
    if (t === 'reset') ev.reason = decode(r.parts[0]);
    return ev;
  }
  outgoing() {
    const r = this.raw.call('link_outgoing', this.#h(), []);
    return r.value === 1 ? r.parts[0] : undefined;
  }
  // Any plaintext as the next transport message.
  seal(plaintext) {
    return this.raw.call('peer_seal', this.#h(), [plaintext]).parts[0];
  }
  free() {
    this.raw.w.__wbg_link_free(this.slot, this.gen);
  }
}

// Moves every waiting message from one end to the other; answers the
// events the receiving end gave, in order.
export function pump(from, to) {
  const events = [];
  for (let m = from.outgoing(); m !== undefined; m = from.outgoing()) {
    const ev = to.receive(m);
    if (ev) events.push(ev);
  }
  return events;
}

// A Link and a Peer with the handshake done.
export async function session({ grant, hostId = 'direct', conn = 'direct' } = {}) {
  const { Link, newKeypair } = await page();
  const host = newKeypair();
  const device = newKeypair();
  const link = new Link(device.private, host.public, hostId, conn, grant);
  const peer = new Peer(await rawPeer(), host.private, link.hello(), hostId, conn);
  link.finish(peer.answer);
  return { link, peer, host, device };
}

let peerRaw = null;
export function rawPeer() {
  peerRaw ??= Peer.instance();
  return peerRaw;
}
