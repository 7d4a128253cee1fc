// The page session module through its glue, as a page calls it, against the
// core's responder from the module's test build.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { x25519 } from '@noble/curves/ed25519.js';

import { page, session, pump, Peer, rawPeer, encode, decode, hex, modulePath } from './harness.js';

const KEY = 'a'.repeat(64);
const SECRET = '0123456789abcdef0123456789abcdef';

const fill = (n, seed = 0) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff);

function throwsText(fn, text) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error, `not an Error: ${e}`);
    if (text instanceof RegExp) assert.match(e.message, text);
    else assert.equal(e.message, text);
    return true;
  });
}

describe('new Link', async () => {
  const { Link, newKeypair } = await page();
  const host = newKeypair();
  const device = newKeypair();
  // Points of small order on the curve: every one gives an all-zero secret.
  const lowOrder = [
    '0000000000000000000000000000000000000000000000000000000000000000',
    '0100000000000000000000000000000000000000000000000000000000000000',
    'e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800',
    'ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f',
  ];
  const cases = [
    { name: 'a 63-character device key', args: [device.private.slice(1), host.public], error: 'the device key is not a key' },
    { name: 'a 65-character device key', args: [device.private + '0', host.public], error: 'the device key is not a key' },
    { name: 'a device key that is not hex', args: ['g'.repeat(64), host.public], error: 'the device key is not a key' },
    { name: 'an empty device key', args: ['', host.public], error: 'the device key is not a key' },
    { name: 'a damaged computer key', args: [device.private, host.public.slice(0, 62) + 'zz'], error: "the computer's key is not a key" },
    { name: 'a short computer key', args: [device.private, host.public.slice(2)], error: "the computer's key is not a key" },
    { name: 'both keys damaged: the device key is named', args: ['x', 'y'], error: 'the device key is not a key' },
    { name: 'a host id over 65535 bytes', args: [device.private, host.public, 'h'.repeat(65536), 'c'], error: 'the host id is too long' },
    { name: 'a conn over 65535 bytes', args: [device.private, host.public, 'h', 'c'.repeat(65536)], error: 'the connection id is too long' },
    { name: 'a host id of 65535 bytes with é counted as 2', args: [device.private, host.public, 'é'.repeat(32768), 'c'], error: 'the host id is too long' },
    { name: 'a grant over the handshake limit', args: [device.private, host.public, 'direct', 'direct', fill(1025)], error: 'plaintext larger than MAX_PLAINTEXT' },
    ...lowOrder.map((k) => ({ name: `the low-order computer key ${k.slice(0, 8)}…`, args: [device.private, k], error: 'noise: diffie-hellman error' })),
  ];
  for (const c of cases) {
    test(`refuses ${c.name}`, () => {
      const [d, h, id = 'direct', conn = 'direct', grant] = c.args;
      throwsText(() => new Link(d, h, id, conn, grant), c.error);
    });
  }

  const accepted = [
    { name: 'a grant of exactly 1024 bytes', args: ['direct', 'direct', fill(1024)] },
    { name: 'no grant at all', args: ['direct', 'direct', undefined] },
    { name: 'a host id of 65535 bytes', args: ['h'.repeat(65535), 'c', undefined] },
    { name: 'upper-case keys', args: ['direct', 'direct', undefined], upper: true },
  ];
  for (const c of accepted) {
    test(`accepts ${c.name}, and the computer sees the grant`, async () => {
      const [id, conn, grant] = c.args;
      const d = c.upper ? device.private.toUpperCase() : device.private;
      const h = c.upper ? host.public.toUpperCase() : host.public;
      const link = new Link(d, h, id, conn, grant);
      const peer = new Peer(await rawPeer(), host.private, link.hello(), id, conn);
      assert.equal(peer.initiatorKey, device.public);
      assert.deepEqual(peer.payload, grant ?? new Uint8Array(0));
      link.finish(peer.answer);
      link.free();
      peer.free();
    });
  }
});

describe('handshake', async () => {
  const { Link, newKeypair } = await page();

  test('hello answers the same bytes on every call, before and after finish', async () => {
    const host = newKeypair();
    const link = new Link(newKeypair().private, host.public, 'direct', 'direct', encode('grant'));
    const first = link.hello();
    first.fill(0); // the page may change its copy
    const second = link.hello();
    assert.notDeepEqual(second, first);
    assert.deepEqual(link.hello(), second);
    const peer = new Peer(await rawPeer(), host.private, second);
    link.finish(peer.answer);
    assert.deepEqual(link.hello(), second);
    link.free();
  });

  test('two links to the same computer start with different hellos', () => {
    const host = newKeypair();
    const device = newKeypair();
    const a = new Link(device.private, host.public, 'direct', 'direct');
    const b = new Link(device.private, host.public, 'direct', 'direct');
    assert.notDeepEqual(a.hello(), b.hello());
    a.free();
    b.free();
  });

  test('receive and outgoing before finish, and finish twice', async () => {
    const { link, peer } = await session();
    const fresh = new Link(newKeypair().private, newKeypair().public, 'direct', 'direct');
    const cases = [
      { name: 'receive before finish', fn: () => fresh.receive(new Uint8Array(20)), error: 'the handshake is not finished' },
      { name: 'outgoing before finish', fn: () => fresh.outgoing(), error: 'the handshake is not finished' },
      { name: 'a second finish', fn: () => link.finish(peer.answer), error: 'the handshake is over' },
    ];
    for (const c of cases) throwsText(c.fn, c.error);
    fresh.free();
    link.free();
  });

  test('answers that do not complete the handshake', async () => {
    const host = newKeypair();
    const device = newKeypair();
    const make = () => new Link(device.private, host.public, 'direct', 'direct');
    const other = (link) => new Peer(rawPeerSync, host.private, link.hello(), 'host', 'conn').answer;
    const rawPeerSync = await rawPeer();
    const cases = [
      { name: 'empty', answer: () => new Uint8Array(0) },
      { name: 'short', answer: () => new Uint8Array(31) },
      { name: 'random bytes', answer: () => fill(48, 7) },
      { name: 'a changed answer', answer: (l) => { const a = new Peer(rawPeerSync, host.private, l.hello()).answer; a[40] ^= 1; return a; } },
      { name: 'an answer for another prologue', answer: (l) => other(l) },
    ];
    for (const c of cases) {
      const link = make();
      let answer;
      try {
        answer = c.answer(link);
      } catch (e) {
        // A peer with another prologue cannot even read the hello.
        assert.equal(c.name, 'an answer for another prologue');
        assert.match(e.message, /^noise: /);
        link.free();
        continue;
      }
      throwsText(() => link.finish(answer), /^noise: /);
      // The handshake is spent: no second try with another answer.
      throwsText(() => link.finish(answer), 'the handshake is over');
      throwsText(() => link.outgoing(), 'the handshake is not finished');
      link.free();
    }
  });

  test('the computer knows the device by the key it was made with', async () => {
    const { peer, device } = await session();
    assert.equal(peer.initiatorKey, device.public);
  });
});

describe('streams', async () => {
  const { maxPayload } = await page();

  test('stream ids are odd, from 1, rising by 2; the computer sees each greeting', async () => {
    const { link, peer } = await session();
    const ids = [link.open(encode('a')), link.open(encode('b')), link.open(new Uint8Array(0))];
    assert.deepEqual(ids, [1, 3, 5]);
    const events = pump(link, peer);
    assert.deepEqual(events.map((e) => [e.t, e.id, decode(e.metadata)]),
                     [['opened', 1, 'a'], ['opened', 3, 'b'], ['opened', 5, '']]);
  });

  test('streams opened before finish go out once the handshake is done', async () => {
    const { Link, newKeypair } = await page();
    const host = newKeypair();
    const link = new Link(newKeypair().private, host.public, 'direct', 'direct');
    assert.equal(link.open(encode('early')), 1);
    const peer = new Peer(await rawPeer(), host.private, link.hello());
    link.finish(peer.answer);
    const events = pump(link, peer);
    assert.equal(events.length, 1);
    assert.equal(decode(events[0].metadata), 'early');
  });

  test('the payload limit of send and open', async () => {
    assert.equal(maxPayload(), 60000);
    const { link, peer } = await session();
    const id = link.open(encode('s'));
    pump(link, peer);
    const cases = [
      { name: 'send 60000', fn: () => link.send(id, fill(60000, 1)), ok: true, arrives: fill(60000, 1) },
      { name: 'send 60001', fn: () => link.send(id, fill(60001)), error: 'message larger than MAX_PAYLOAD' },
      { name: 'send nothing', fn: () => link.send(id, new Uint8Array(0)), ok: true, arrives: new Uint8Array(0) },
      { name: 'open with 60000', fn: () => link.open(fill(60000, 2)), ok: 3, opens: fill(60000, 2) },
      { name: 'open with 60001', fn: () => link.open(fill(60001)), error: 'message larger than MAX_PAYLOAD' },
    ];
    for (const c of cases) {
      if (c.error) {
        throwsText(c.fn, c.error);
        assert.equal(link.outgoing(), undefined, `${c.name} queued something`);
        continue;
      }
      assert.equal(c.fn(), c.ok, c.name);
      const [ev] = pump(link, peer);
      if (c.arrives) assert.deepEqual(ev.data, c.arrives, c.name);
      if (c.opens) assert.deepEqual(ev.metadata, c.opens, c.name);
    }
  });

  test('send to an id that names no live stream', async () => {
    const { link, peer } = await session();
    const id = link.open(encode('x'));
    pump(link, peer);
    link.close(id);
    pump(link, peer);
    for (const bad of [0, 3, id, -1, 2 ** 32 + 1, 1.5, NaN, '1', undefined]) {
      throwsText(() => link.send(bad, encode('x')), 'no such stream');
    }
    assert.equal(link.outgoing(), undefined);
  });

  test('ack, close and reset of unknown ids do nothing', async () => {
    const { link } = await session();
    for (const bad of [0, 7, -1, 2 ** 32 + 1, 1.5]) {
      link.ack(bad, 100000);
      link.close(bad);
      link.reset(bad, 'why');
    }
    assert.equal(link.outgoing(), undefined);
  });

  test('a full window answers false, queues nothing, and the stream says "writable" later', async () => {
    const { link, peer } = await session();
    const id = link.open(encode('hold'));
    const other = link.open(encode('free'));
    pump(link, peer);
    for (let i = 0; i < 4; i++) assert.equal(link.send(id, fill(60000, i)), true);
    const late = fill(30000, 9);
    assert.equal(link.send(id, late), false); // 22144 bytes left of 262144
    assert.equal(link.send(id, late), false);
    // Another stream has its own window.
    assert.equal(link.send(other, encode('still')), true);
    const got = pump(link, peer);
    assert.deepEqual(got.map((e) => [e.id, e.data.length]),
                     [[id, 60000], [id, 60000], [id, 60000], [id, 60000], [other, 5]]);
    // The computer consumes; its grant makes the stream writable again.
    peer.ack(id, 240000);
    const events = pump(peer, link);
    assert.deepEqual(events, [{ t: 'writable', id }]);
    assert.equal(link.send(id, late), true);
    const [again] = pump(link, peer);
    assert.deepEqual(again.data, late);
  });

  test('the page acknowledges what it consumed and the computer may send again', async () => {
    const { link, peer } = await session();
    const id = link.open(encode('x'));
    pump(link, peer);
    for (let i = 0; i < 4; i++) assert.equal(peer.send(id, fill(60000)), true);
    assert.equal(peer.send(id, fill(30000)), false);
    const events = pump(peer, link);
    assert.equal(events.length, 4);
    link.ack(id, 240000);
    assert.deepEqual(pump(link, peer), [{ t: 'writable', id }]);
    assert.equal(peer.send(id, fill(30000)), true);
  });

  test('a window update that unblocks nothing gives the page no event', async () => {
    const { link, peer } = await session();
    const id = link.open(encode('x'));
    pump(link, peer);
    link.send(id, fill(20000));
    pump(link, peer);
    peer.ack(id, 20000);
    const grant = peer.outgoing();
    assert.ok(grant, 'the computer should grant the consumed bytes back');
    assert.equal(link.receive(grant), undefined);
  });

  test('events from the computer', async () => {
    const { link, peer } = await session();
    const mine = link.open(encode('mine'));
    pump(link, peer);
    const theirs = peer.open(encode('greeting'));
    assert.equal(theirs, 2);
    peer.send(theirs, encode('data'));
    peer.reset(mine, 'gone: é');
    peer.close(theirs);
    const events = pump(peer, link);
    assert.deepEqual(events, [
      { t: 'opened', id: 2, metadata: encode('greeting') },
      { t: 'data', id: 2, data: encode('data') },
      { t: 'reset', id: mine, reason: 'gone: é' },
      { t: 'closed', id: 2 },
    ]);
    // Both streams are gone on the page's side too.
    throwsText(() => link.send(mine, encode('x')), 'no such stream');
    throwsText(() => link.send(theirs, encode('x')), 'no such stream');
  });

  test('close and reset from the page reach the computer', async () => {
    const { link, peer } = await session();
    const a = link.open(encode('a'));
    const b = link.open(encode('b'));
    pump(link, peer);
    link.close(a);
    link.reset(b, 'no longer wanted');
    assert.deepEqual(pump(link, peer), [{ t: 'closed', id: a }, { t: 'reset', id: b, reason: 'no longer wanted' }]);
    throwsText(() => link.send(a, encode('x')), 'no such stream');
  });

  test('messages that break the session', async () => {
    const cases = [
      { name: 'a changed message', msg: (p) => { const m = p.seal(new Uint8Array([0, 0, 0, 2, 1])); m[2] ^= 1; return m; }, error: /^noise: / },
      { name: 'a short message', msg: () => new Uint8Array(5), error: /^noise: / },
      { name: 'a stream 0', msg: (p) => p.seal(Uint8Array.of(0, 0, 0, 0, 1)), error: /^protocol violation: / },
      { name: 'a short frame', msg: (p) => p.seal(Uint8Array.of(0, 0, 1)), error: /^protocol violation: / },
      { name: 'an unknown kind on a live stream', msg: (p) => p.seal(Uint8Array.of(0, 0, 0, 1, 9)), error: /^protocol violation: / },
      { name: 'a grant beyond the window', msg: (p) => p.seal(Uint8Array.of(0, 0, 0, 1, 3, 0, 0, 0x10, 0)), error: /^protocol violation: / },
      { name: 'a stream opened twice', msg: (p, l) => { p.open(encode('a')); l.receive(p.outgoing()); return p.seal(Uint8Array.of(0, 0, 0, 2, 1)); }, error: /^protocol violation: / },
      { name: 'data past the window', msg: (p) => p.seal(new Uint8Array(60005).fill(0).map((_, i) => (i === 3 ? 1 : i === 4 ? 2 : 0))), repeat: 5, error: /^protocol violation: / },
      { name: 'an odd id opened by the computer', msg: (p) => p.seal(Uint8Array.of(0, 0, 0, 9, 1)), error: /^protocol violation: / },
    ];
    for (const c of cases) {
      const { link, peer } = await session();
      link.open(encode('live'));
      pump(link, peer);
      for (let i = 1; i < (c.repeat ?? 1); i++) link.receive(c.msg(peer, link));
      throwsText(() => link.receive(c.msg(peer, link)), c.error);
      link.free();
      peer.free();
    }
  });

  test('a refused message leaves the session usable', async () => {
    const { link, peer } = await session();
    throwsText(() => link.receive(fill(40)), /^noise: /);
    const id = peer.open(encode('after'));
    assert.deepEqual(pump(peer, link), [{ t: 'opened', id, metadata: encode('after') }]);
  });
});

describe('handles', async () => {
  const { Link, newKeypair } = await page();
  const host = newKeypair();
  const make = () => new Link(newKeypair().private, host.public, 'direct', 'direct');

  test('every call after free throws; a second free is a no-op', () => {
    const link = make();
    link.free();
    link.free();
    const calls = {
      hello: () => link.hello(),
      finish: () => link.finish(new Uint8Array(48)),
      open: () => link.open(encode('x')),
      send: () => link.send(1, encode('x')),
      ack: () => link.ack(1, 1),
      close: () => link.close(1),
      reset: () => link.reset(1, 'x'),
      receive: () => link.receive(new Uint8Array(20)),
      outgoing: () => link.outgoing(),
    };
    for (const [name, fn] of Object.entries(calls)) {
      assert.throws(fn, { message: 'the link has been freed' }, name);
    }
  });

  test('a freed handle does not reach the link that takes its slot', () => {
    const old = make();
    old.free();
    const next = make(); // reuses the slot under a new generation
    throwsText(() => old.hello(), 'the link has been freed');
    old.free();
    assert.equal(next.hello().length, 96);
    next.free();
  });

  test('disposing a link frees it', () => {
    const link = make();
    link[Symbol.dispose]();
    throwsText(() => link.hello(), 'the link has been freed');
  });

  test('many links live at once keep apart', () => {
    const links = Array.from({ length: 50 }, make);
    const hellos = links.map((l) => hex(l.hello()));
    assert.equal(new Set(hellos).size, 50);
    links.forEach((l, i) => { if (i % 2) l.free(); });
    links.forEach((l, i) => {
      if (i % 2) throwsText(() => l.hello(), 'the link has been freed');
      else assert.equal(hex(l.hello()), hellos[i]);
    });
    links.forEach((l) => l.free());
  });
});

// A glue of its own over a fresh instance, with imports the test can hook.
async function hookedGlue(tag, hooks) {
  const bg = await import(`../velbrook_wasm_bg.js?${tag}`);
  const imports = { ...bg };
  for (const [name, before] of Object.entries(hooks)) {
    imports[name] = (...args) => {
      before(...args);
      return bg[name](...args);
    };
  }
  const instance = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(modulePath)),
                                            { './velbrook_wasm_bg.js': imports });
  bg.__wbg_set_wasm(instance.exports);
  instance.exports._initialize?.();
  return { bg, exports: instance.exports };
}

describe('calls from within a call', async () => {
  let during = null;
  const { bg } = await hookedGlue('nested', {
    vb_aes_gcm_seal: () => {
      const f = during;
      during = null;
      f?.();
    },
  });
  const host = bg.newKeypair();
  const finished = async () => {
    const link = new bg.Link(bg.newKeypair().private, host.public, 'direct', 'direct');
    const peer = new Peer(await rawPeer(), host.private, link.hello());
    link.finish(peer.answer);
    return { link, peer };
  };

  test('a nested call into the same link is refused; the outer call goes on', async () => {
    const { link, peer } = await finished();
    const id = link.open(encode('x'));
    const inner = [];
    during = () => {
      for (const fn of [() => link.send(id, encode('inner')), () => link.outgoing(), () => link.hello()]) {
        try {
          fn();
          inner.push('ran');
        } catch (e) {
          inner.push(e.message);
        }
      }
    };
    const message = link.outgoing();
    assert.deepEqual(inner, Array(3).fill('the link is already in a call'));
    assert.deepEqual(peer.receive(message), { t: 'opened', id, metadata: encode('x') });
    assert.equal(link.send(id, encode('after')), true);
  });

  test('a nested call into another link works', async () => {
    const a = await finished();
    const b = await finished();
    a.link.open(encode('a'));
    const bid = b.link.open(encode('b'));
    let inner;
    during = () => { inner = b.link.outgoing(); };
    const outer = a.link.outgoing();
    assert.deepEqual(a.peer.receive(outer).metadata, encode('a'));
    assert.deepEqual(b.peer.receive(inner), { t: 'opened', id: bid, metadata: encode('b') });
  });

  test('free from within a call releases the link when the call ends', async () => {
    const { link, peer } = await finished();
    link.open(encode('x'));
    during = () => link.free();
    const message = link.outgoing();
    assert.equal(peer.receive(message).t, 'opened');
    throwsText(() => link.hello(), 'the link has been freed');
    link.free();
  });
});

describe('imports', async () => {
  test('a throwing random source fails the call with a text, and the module goes on', async () => {
    const { newKeypair, newDeviceKey, Link } = await page();
    const real = globalThis.crypto;
    const set = (value) => Object.defineProperty(globalThis, 'crypto', { value, configurable: true, writable: true });
    const host = newKeypair();
    set({ getRandomValues() { throw new Error('no entropy'); } });
    try {
      throwsText(() => newKeypair(), 'noise: RNG error');
      throwsText(() => newDeviceKey(), 'noise: RNG error');
      // noble's fixed-base multiplication draws random bytes too, so the
      // public key may be what fails first.
      throwsText(() => new Link('b'.repeat(64), host.public, 'direct', 'direct'), /^noise: (RNG|diffie-hellman) error$/);
      set(undefined);
      throwsText(() => newKeypair(), 'noise: RNG error');
    } finally {
      set(real);
    }
    assert.match(newDeviceKey(), /^[0-9a-f]{64}$/);
  });

  test('random bytes are drawn in chunks of at most 65536', async () => {
    const sizes = [];
    const { bg, exports } = await hookedGlue('random', {});
    const real = globalThis.crypto;
    Object.defineProperty(globalThis, 'crypto', {
      value: { getRandomValues: (v) => { sizes.push(v.length); return real.getRandomValues(v); } },
      configurable: true,
    });
    let status;
    const ptr = exports.vb_alloc(200000);
    try {
      status = bg.vb_random_fill(ptr, 200000);
    } finally {
      Object.defineProperty(globalThis, 'crypto', { value: real, configurable: true, writable: true });
    }
    assert.equal(status, 0);
    assert.deepEqual(sizes, [65536, 65536, 65536, 3392]);
    const filled = new Uint8Array(exports.memory.buffer, ptr, 200000);
    assert.ok(filled.some((b) => b !== 0));
    exports.vb_free(ptr);
  });

  test('a primitive that throws answers a failure status, not an exception', async () => {
    const { bg, exports } = await hookedGlue('throwing', {});
    const ptr = exports.vb_alloc(64);
    // A region past the end of memory makes noble (or the view) throw.
    const past = exports.memory.buffer.byteLength;
    const cases = {
      vb_x25519: () => bg.vb_x25519(ptr, past, ptr),
      vb_x25519_public: () => bg.vb_x25519_public(ptr, past),
      vb_aes_gcm_seal: () => bg.vb_aes_gcm_seal(ptr, ptr, ptr, 0, past, 16, ptr),
      vb_aes_gcm_open: () => bg.vb_aes_gcm_open(ptr, ptr, ptr, 0, ptr, 16, ptr), // the tag fails
      vb_sha256: () => bg.vb_sha256(past, 10, ptr, 0, ptr),
      vb_hmac_sha256: () => bg.vb_hmac_sha256(ptr, 32, past, 10, ptr, 0, ptr),
      vb_random_fill: () => bg.vb_random_fill(past, 10),
    };
    for (const [name, fn] of Object.entries(cases)) assert.equal(fn(), 1, name);
    exports.vb_free(ptr);
  });

  test('the glue computes what the primitives are: a known X25519 answer', async () => {
    // From RFC 7748, section 5.2.
    const { bg, exports } = await hookedGlue('vectors', {});
    const scalar = Buffer.from('a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4', 'hex');
    const u = Buffer.from('e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c', 'hex');
    const p = exports.vb_alloc(96);
    new Uint8Array(exports.memory.buffer, p, 64).set(Buffer.concat([scalar, u]));
    assert.equal(bg.vb_x25519(p + 64, p, p + 32), 0);
    assert.equal(hex(new Uint8Array(exports.memory.buffer, p + 64, 32)),
                 'c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552');
    exports.vb_free(p);
  });
});

describe('memory', async () => {
  test('a call that grows the memory: the glue and the session carry on', async () => {
    const { exports } = await page();
    const { link, peer } = await session();
    const before = exports.memory.buffer;
    const size = before.byteLength;
    const ids = [];
    for (let s = 0; s < 12; s++) ids.push(link.open(encode(`s${s}`)));
    // 12 streams of 4 × 60000 queued bytes: several MiB waiting in the module.
    for (const id of ids) for (let i = 0; i < 4; i++) assert.equal(link.send(id, fill(60000, id + i)), true);
    assert.ok(exports.memory.buffer.byteLength > size, 'the memory did not grow');
    assert.equal(before.byteLength, 0, 'the old buffer should be detached');
    const events = pump(link, peer);
    const data = events.filter((e) => e.t === 'data');
    assert.equal(data.length, 48);
    for (const e of data) {
      const i = data.filter((d) => d.id === e.id).indexOf(e);
      assert.deepEqual(e.data, fill(60000, e.id + i));
    }
    // And the other way, into the grown memory.
    peer.send(ids[0], fill(60000, 77));
    assert.deepEqual(pump(peer, link)[0].data, fill(60000, 77));
  });
});

describe('functions', async () => {
  const { claim, parseOffer, newDeviceKey, newKeypair } = await page();

  test('claim', () => {
    const cases = [
      { secret: SECRET.slice(0, 30), error: 'the pairing secret is damaged' },
      { secret: SECRET + 'ab', error: 'the pairing secret is damaged' },
      { secret: 'zz' + SECRET.slice(2), error: 'the pairing secret is damaged' },
      { secret: '', error: 'the pairing secret is damaged' },
      { secret: SECRET, label: 'phone · Firefox', label_out: 'phone · Firefox' },
      { secret: SECRET.toUpperCase(), label: '', label_out: '' },
      { secret: SECRET, label: 'x'.repeat(63) + 'é', label_out: 'x'.repeat(63) },
      { secret: SECRET, label: 'x'.repeat(62) + 'é', label_out: 'x'.repeat(62) + 'é' },
      { secret: SECRET, label: 'y'.repeat(100), label_out: 'y'.repeat(64) },
    ];
    for (const c of cases) {
      if (c.error) {
        throwsText(() => claim(c.secret, c.label ?? 'x'), c.error);
        continue;
      }
      const bytes = claim(c.secret, c.label);
      assert.equal(decode(bytes.slice(0, 5)), 'pair1');
      assert.equal(hex(bytes.slice(5, 21)), SECRET);
      assert.equal(decode(bytes.slice(21)), c.label_out);
    }
  });

  test('parseOffer', () => {
    const good = `velbrook://pair?v=1&r=wss://relay.example&h=my%20host&k=${KEY}&s=${SECRET}&t=to%26ken`;
    assert.deepEqual(parseOffer(`  ${good}\n`), {
      relay: 'wss://relay.example', hostId: 'my host', hostKey: KEY, secret: SECRET, dialToken: 'to&ken',
    });
    const cases = [
      { code: 'hello', error: 'not a pairing code' },
      { code: '', error: 'not a pairing code' },
      { code: 'velbrook://pair?v=2', error: 'this pairing code needs a newer version of the app' },
      { code: good.replace('&t=to%26ken', ''), error: 'the pairing code is incomplete or damaged (t)' },
      { code: good.replace(KEY, KEY.slice(1)), error: 'the pairing code is incomplete or damaged (k)' },
      { code: good.replace('wss://relay.example', 'http://relay.example'), error: 'the pairing code is incomplete or damaged (r)' },
    ];
    for (const c of cases) throwsText(() => parseOffer(c.code), c.error);
  });

  test('new keys', () => {
    const keys = new Set();
    for (let i = 0; i < 5; i++) {
      const pair = newKeypair();
      assert.match(pair.private, /^[0-9a-f]{64}$/);
      assert.equal(pair.public, hex(x25519.getPublicKey(Buffer.from(pair.private, 'hex'))));
      const key = newDeviceKey();
      assert.match(key, /^[0-9a-f]{64}$/);
      keys.add(pair.private).add(key);
    }
    assert.equal(keys.size, 10);
  });

  test('a key made by newDeviceKey makes a link', async () => {
    const { Link } = await page();
    const host = newKeypair();
    const link = new Link(newDeviceKey(), host.public, 'h', 'c');
    const peer = new Peer(await rawPeer(), host.private, link.hello(), 'h', 'c');
    link.finish(peer.answer);
    link.free();
  });
});

describe('collection', async () => {
  test('a link the page no longer holds is released when it is collected', async () => {
    const v8 = await import('node:v8');
    const vm = await import('node:vm');
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const { bg, exports } = await hookedGlue('collected', {});
    const host = bg.newKeypair();
    // The first link of a fresh instance takes slot 0, generation 1.
    (() => { new bg.Link(bg.newKeypair().private, host.public, 'direct', 'direct'); })();
    const live = () => exports.link_hello(0, 1) === 0;
    assert.equal(live(), true);
    for (let i = 0; i < 50 && live(); i++) {
      gc();
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.equal(live(), false, 'the collected link was not released');
  });
});

describe('the glue', async () => {
  test('offers what the pages call, and throws before the module is loaded', async () => {
    const glue = await import('../velbrook_wasm.js?surface');
    for (const name of ['Link', 'claim', 'parseOffer', 'newDeviceKey', 'newKeypair', 'maxPayload', 'initSync']) {
      assert.equal(typeof glue[name], 'function', name);
    }
    assert.equal(typeof glue.default, 'function');
    for (const m of ['hello', 'finish', 'open', 'send', 'ack', 'close', 'reset', 'receive', 'outgoing', 'free']) {
      assert.equal(typeof glue.Link.prototype[m], 'function', m);
    }
    assert.equal(typeof glue.Link.prototype[Symbol.dispose], 'function');
    // A copy of the glue that was never handed a module.
    const bg = await import('../velbrook_wasm_bg.js?unloaded');
    for (const fn of [() => bg.newKeypair(), () => bg.maxPayload(), () => new bg.Link(KEY, KEY, 'd', 'd')]) {
      throwsText(fn, 'the session module is not loaded');
    }
    // Imports called without a module fail by status, too.
    assert.equal(bg.vb_random_fill(0, 16), 1);
  });

  test('bytes arguments must be bytes', async () => {
    const { link } = await session();
    const id = link.open(encode('x'));
    assert.throws(() => link.send(id, 'text'), TypeError);
    assert.throws(() => link.open(42), TypeError);
    // Other views and buffers are taken as their bytes.
    assert.equal(link.send(id, new Uint16Array([1, 2])), true);
    assert.equal(link.send(id, new ArrayBuffer(3)), true);
  });
});
