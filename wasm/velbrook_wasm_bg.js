// The glue of the page session module, velbrook_wasm_bg.wasm.
//
// This file is the module's import namespace ("./velbrook_wasm_bg.js"): the
// module takes its four primitives and its random source from here. It also
// holds the page's side of the interface, the Link class and the functions,
// which call the module's exports. velbrook_wasm.js loads the module and
// hands its exports to __wbg_set_wasm.
//
// The module's memory can grow during any call, and growing detaches every
// view of its old buffer, so every access here makes a fresh view.
//
// Nothing may unwind through the module (it is built without exceptions):
// every import catches whatever the primitives or the random source throw
// and answers a status instead, 0 for success. The module's own failures
// come back the same way, as a status and a text, and are thrown here as
// Error objects, once the module has returned.
import { x25519 } from '@noble/curves/ed25519.js';
import { gcm } from '@noble/ciphers/aes.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hmac } from '@noble/hashes/hmac.js';

let wasm = null;

/** Hands the instantiated module's exports to the glue. */
export function __wbg_set_wasm(exports) {
  wasm = exports;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

const view = (ptr, len) => new Uint8Array(wasm.memory.buffer, ptr >>> 0, len >>> 0);

// ---- imports of the module

const status = (fn) =>
  function () {
    try {
      if (!wasm) return 1;
      fn.apply(null, arguments);
      return 0;
    } catch {
      return 1;
    }
  };

// Each primitive reads all of its input before it writes its output, so an
// output region may overlap an input region.
export const vb_x25519 = status((out, priv, pub) => {
  const shared = x25519.getSharedSecret(view(priv, 32).slice(), view(pub, 32).slice());
  view(out, 32).set(shared);
});

export const vb_x25519_public = status((out, priv) => {
  const pub = x25519.getPublicKey(view(priv, 32).slice());
  view(out, 32).set(pub);
});

export const vb_aes_gcm_seal = status((key, nonce, ad, adLen, input, len, out) => {
  const sealed = gcm(view(key, 32), view(nonce, 12), view(ad, adLen)).encrypt(view(input, len));
  view(out, sealed.length).set(sealed);
});

export const vb_aes_gcm_open = status((key, nonce, ad, adLen, input, len, out) => {
  const opened = gcm(view(key, 32), view(nonce, 12), view(ad, adLen)).decrypt(view(input, len));
  view(out, opened.length).set(opened);
});

export const vb_sha256 = status((a, aLen, b, bLen, out) => {
  const digest = sha256.create().update(view(a, aLen)).update(view(b, bLen)).digest();
  view(out, 32).set(digest);
});

export const vb_hmac_sha256 = status((key, keyLen, a, aLen, b, bLen, out) => {
  const mac = hmac.create(sha256, view(key, keyLen)).update(view(a, aLen)).update(view(b, bLen)).digest();
  view(out, 32).set(mac);
});

// getRandomValues fills at most 65536 bytes at a time.
const RANDOM_CHUNK = 65536;
export const vb_random_fill = status((out, len) => {
  for (let done = 0; done < len >>> 0; done += RANDOM_CHUNK) {
    const n = Math.min(RANDOM_CHUNK, (len >>> 0) - done);
    globalThis.crypto.getRandomValues(view((out >>> 0) + done, n));
  }
});

// ---- calls into the module

const NOT_LOADED = 'the session module is not loaded';
const PARTS = 6;

function module() {
  if (!wasm) throw new Error(NOT_LOADED);
  return wasm;
}

// The result record of the last call (see wasm/session.h).
class Result {
  constructor() {
    this.r = new Uint32Array(wasm.memory.buffer, wasm.vb_result() >>> 0, 3 + 2 * PARTS);
  }
  get value() { return this.r[0]; }
  get value2() { return this.r[1]; }
  bytes(i) { return view(this.r[3 + 2 * i], this.r[4 + 2 * i]).slice(); }
  text(i) { return decoder.decode(view(this.r[3 + 2 * i], this.r[4 + 2 * i])); }
  // Overwrites a part that held a secret once it has been read.
  wipe(i) { view(this.r[3 + 2 * i], this.r[4 + 2 * i]).fill(0); }
}

// Copies the inputs into one region of the module's memory, runs the export
// with each input as (pointer, length) after the leading numbers, and reads
// the answer with `read` while the inputs are still held. Throws the
// module's error text as an Error.
function call(exportFn, numbers, inputs, read, secret = false) {
  const w = module();
  let total = 0;
  for (const b of inputs) total += b.length;
  const base = total > 0 ? w.vb_alloc(total) >>> 0 : 0;
  try {
    const args = numbers.slice();
    if (total > 0) {
      const region = view(base, total);
      let at = 0;
      for (const b of inputs) {
        region.set(b, at);
        args.push(base + at, b.length);
        at += b.length;
      }
    } else {
      for (let i = 0; i < inputs.length; i++) args.push(0, 0);
    }
    const failed = exportFn.apply(null, args);
    const result = new Result();
    if (failed !== 0) throw new Error(result.text(0));
    return read ? read(result) : undefined;
  } finally {
    if (total > 0) {
      if (secret) view(base, total).fill(0);
      w.vb_free(base);
    }
  }
}

function bytesOf(value, what) {
  if (value === undefined || value === null) return new Uint8Array(0);
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw new TypeError(`${what} must be bytes`);
}

const textOf = (value) => encoder.encode(String(value ?? ''));

// A stream id as the module takes it, or null when the number names no
// stream at all (ids are whole numbers from 1 to 2^32 - 1).
function idOf(id) {
  return Number.isInteger(id) && id > 0 && id <= 0xffffffff ? id : null;
}

const EVENTS = [undefined, 'opened', 'data', 'writable', 'closed', 'reset'];

function event(result) {
  const t = EVENTS[result.value];
  if (t === undefined) return undefined;
  const id = result.value2;
  switch (t) {
    case 'opened': return { t, id, metadata: result.bytes(0) };
    case 'data': return { t, id, data: result.bytes(0) };
    case 'reset': return { t, id, reason: result.text(0) };
    default: return { t, id };
  }
}

const released = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry(({ slot, generation }) => {
      if (wasm) wasm.__wbg_link_free(slot, generation);
    })
  : null;

/**
 * One secure session, always the handshake's initiator. Hand it every
 * transport message that arrives (finish for the first, receive after) and
 * send what outgoing yields after every call, until it yields nothing.
 */
export class Link {
  #slot;
  #generation;

  /**
   * @param {string} deviceKey this device's private key, 64 hex
   * @param {string} hostKey the computer's static public key, 64 hex
   * @param {string} hostId
   * @param {string} conn
   * @param {Uint8Array} [grant] the handshake payload
   */
  constructor(deviceKey, hostKey, hostId, conn, grant) {
    const [slot, generation] = call(
      module().link_new, [],
      [textOf(deviceKey), textOf(hostKey), textOf(hostId), textOf(conn), bytesOf(grant, 'the grant')],
      (r) => [r.value, r.value2], true);
    this.#slot = slot;
    this.#generation = generation;
    released?.register(this, { slot, generation }, this);
  }

  /** The first handshake message; the same bytes on every call. */
  hello() {
    return call(module().link_hello, [this.#slot, this.#generation], [], (r) => r.bytes(0));
  }

  /** Completes the handshake with the computer's first message. */
  finish(answer) {
    call(module().link_finish, [this.#slot, this.#generation], [bytesOf(answer, 'the answer')]);
  }

  /** Opens a stream with its greeting; answers the stream's id. */
  open(metadata) {
    return call(module().link_open, [this.#slot, this.#generation], [bytesOf(metadata, 'the metadata')],
                (r) => r.value);
  }

  /** true when queued; false when the window cannot take it now ("writable" follows). */
  send(id, data) {
    const bytes = bytesOf(data, 'the data');
    const stream = idOf(id);
    // An id that names no stream must not wrap onto one that does.
    return call(module().link_send, [this.#slot, this.#generation, stream ?? 0], [bytes],
                (r) => r.value === 1);
  }

  /** Tells the link that n bytes of the stream have been consumed. */
  ack(id, n) {
    call(module().link_ack, [this.#slot, this.#generation, idOf(id) ?? 0, Number(n)], []);
  }

  close(id) {
    call(module().link_close, [this.#slot, this.#generation, idOf(id) ?? 0], []);
  }

  reset(id, reason) {
    call(module().link_reset, [this.#slot, this.#generation, idOf(id) ?? 0], [textOf(reason)]);
  }

  /** One transport message in; an event or undefined out. */
  receive(message) {
    return call(module().link_receive, [this.#slot, this.#generation], [bytesOf(message, 'the message')],
                event);
  }

  /** The next transport message to send, or undefined. */
  outgoing() {
    return call(module().link_outgoing, [this.#slot, this.#generation], [],
                (r) => (r.value === 1 ? r.bytes(0) : undefined));
  }

  /** Releases the session; later calls throw, a second free does nothing. */
  free() {
    released?.unregister(this);
    if (wasm) wasm.__wbg_link_free(this.#slot, this.#generation);
  }
}

if (typeof Symbol.dispose === 'symbol') {
  Link.prototype[Symbol.dispose] = function () {
    this.free();
  };
}

/** The pairing claim for a secret (32 hex) and this device's label. */
export function claim(secret, label) {
  return call(module().claim, [], [textOf(secret), textOf(label)], (r) => r.bytes(0), true);
}

/** Reads a "velbrook://pair?" code. */
export function parseOffer(code) {
  return call(module().parseOffer, [], [textOf(code)], (r) => {
    const offer = {
      relay: r.text(0),
      hostId: r.text(1),
      hostKey: r.text(2),
      secret: r.text(3),
      dialToken: r.text(4),
    };
    r.wipe(3);
    r.wipe(4);
    return offer;
  }, true);
}

/** The private key of a fresh X25519 key pair, 64 hex. */
export function newDeviceKey() {
  return call(module().newDeviceKey, [], [], (r) => {
    const key = r.text(0);
    r.wipe(0);
    return key;
  });
}

/** A fresh X25519 key pair: {private, public}, 64 hex each. */
export function newKeypair() {
  return call(module().newKeypair, [], [], (r) => {
    const pair = { private: r.text(0), public: r.text(1) };
    r.wipe(0);
    return pair;
  });
}

/** The largest message of one stream frame: 60000. */
export function maxPayload() {
  return module().maxPayload() >>> 0;
}
