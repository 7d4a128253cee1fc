'use strict';
// The STUN responder, driven by a real UDP client on loopback.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const { startPeer, tempDir } = require('../../testlib/peer.js');

const STUN = path.join(__dirname, '..', 'stun.js');

async function startStun(t, config = {}, { listen = '127.0.0.1:0', alt } = {}) {
  const dir = tempDir(t);
  const file = path.join(dir, 'stun.json');
  fs.writeFileSync(file, JSON.stringify(config));
  const args = ['--listen', listen, '--control', '127.0.0.1:0', '--config', file];
  if (alt) args.push('--alt', alt);
  const peer = await startPeer(t, STUN, args, { lines: 3 });
  const port = (line, word) => {
    const m = new RegExp(`^${word} (.+):(\\d+)$`).exec(line);
    assert.ok(m, line);
    return { host: m[1], port: Number(m[2]) };
  };
  peer.alt = port(peer.stdout[1], 'alt');
  const control = port(peer.stdout[2], 'control');
  peer.control = async (cmd) => {
    const res = await fetch(`http://127.0.0.1:${control.port}/control`, { method: 'POST', body: JSON.stringify(cmd) });
    return { status: res.status, body: await res.json() };
  };
  peer.log = async () => (await (await fetch(`http://127.0.0.1:${control.port}/log`)).json()).requests;
  return peer;
}

// The prober's request: exactly 32 bytes.
function request(txid) {
  const b = Buffer.alloc(32);
  b.writeUInt16BE(0x0001, 0);
  b.writeUInt16BE(12, 2);
  Buffer.from([0x21, 0x12, 0xa4, 0x42]).copy(b, 4);
  txid.copy(b, 8);
  b.writeUInt16BE(0x8022, 20);
  b.writeUInt16BE(8, 22);
  b.write('velbrook', 24, 'latin1');
  return b;
}

// How the prober reads an answer: the mapped IPv4 address, or null.
function read(msg, txid) {
  if (msg.length < 2 || msg.readUInt16BE(0) !== 0x0101) return null;
  if (msg.length < 20 || !msg.subarray(8, 20).equals(txid)) return null;
  if (msg.length < 24) return null;
  let at = 20;
  let remaining = msg.length - 20;
  while (remaining > 3) {
    const type = msg.readUInt16BE(at);
    const len = msg.readUInt16BE(at + 2);
    if (4 + len > remaining) return null;
    if (type === 0x0020 && len === 8) {
      const port = msg.readUInt16BE(at + 6) ^ 0x2112;
      const a = [0x21, 0x12, 0xa4, 0x42].map((k, i) => msg[at + 8 + i] ^ k);
      return `${a.join('.')}:${port}`;
    }
    const skip = 4 + Math.ceil(len / 4) * 4;
    if (remaining < skip) return null;
    at += skip;
    remaining -= skip;
  }
  return null;
}

async function client(t, host = '127.0.0.1') {
  const sock = dgram.createSocket('udp4');
  await new Promise((r) => sock.bind(0, host, r));
  t.after(() => sock.close());
  const inbox = [];
  const waiters = [];
  sock.on('message', (msg, rinfo) => {
    inbox.push({ msg, rinfo, at: Date.now() });
    const w = waiters.shift();
    if (w) w();
  });
  return {
    port: sock.address().port,
    send: (buf, port, to = '127.0.0.1') => new Promise((r) => sock.send(buf, port, to, r)),
    // The next datagram within `ms`, or null.
    async next(ms = 1500) {
      if (!inbox.length) {
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, ms);
          waiters.push(() => { clearTimeout(timer); resolve(); });
        });
      }
      return inbox.shift() || null;
    },
  };
}

test('a Binding Request gets the address it came from, XOR-mapped, with its transaction id', async (t) => {
  const stun = await startStun(t);
  const c = await client(t);
  const txid = crypto.randomBytes(12);
  await c.send(request(txid), stun.port);
  const got = await c.next();
  assert.ok(got, 'an answer');
  assert.equal(got.rinfo.port, stun.port, 'from the listening port');
  assert.equal(got.msg.readUInt16BE(2), got.msg.length - 20, 'length field');
  assert.deepEqual(got.msg.subarray(4, 8), Buffer.from([0x21, 0x12, 0xa4, 0x42]));
  assert.equal(read(got.msg, txid), `127.0.0.1:${c.port}`);

  // A NAT's mapping can be pretended.
  await stun.control({ op: 'set', config: { mapped: '203.0.113.7:40000' } });
  await c.send(request(txid), stun.port);
  assert.equal(read((await c.next()).msg, txid), '203.0.113.7:40000');

  const log = await stun.log();
  assert.equal(log.length, 2);
  assert.deepEqual([log[0].valid, log[0].answered, log[0].txid, log[0].from], [true, true, txid.toString('hex'), `127.0.0.1:${c.port}`]);
});

test('only the prober\'s exact request is answered', async (t) => {
  const stun = await startStun(t);
  const c = await client(t);
  const txid = crypto.randomBytes(12);
  const good = request(txid);
  const bent = (fn) => { const b = Buffer.from(good); fn(b); return b; };
  const cases = [
    ['31 bytes', good.subarray(0, 31)],
    ['header only', bent((b) => b.writeUInt16BE(0, 2)).subarray(0, 20)],
    ['Binding Indication', bent((b) => b.writeUInt16BE(0x0011, 0))],
    ['length field 8', bent((b) => b.writeUInt16BE(8, 2))],
    ['no cookie', bent((b) => { b[7] = 0; })],
    ['other software', bent((b) => b.write('velbrooK', 24, 'latin1'))],
    ['other attribute', bent((b) => b.writeUInt16BE(0x8023, 20))],
    ['one more attribute', Buffer.concat([bent((b) => b.writeUInt16BE(16, 2)), Buffer.from([0x80, 0x28, 0, 0])])],
  ];
  for (const [, buf] of cases) await c.send(buf, stun.port);
  assert.equal(await c.next(400), null, 'no answer to any of them');
  const log = await stun.log();
  assert.equal(log.length, cases.length);
  assert.ok(log.every((e) => !e.valid && !e.answered && e.why), JSON.stringify(log));

  // A looser responder takes any well-formed Binding Request.
  await stun.control({ op: 'set', config: { strict: false } });
  await c.send(cases[7][1], stun.port);
  assert.equal(read((await c.next()).msg, txid), `127.0.0.1:${c.port}`);
});

test('damaged answers read as the prober would read them', async (t) => {
  const stun = await startStun(t);
  const c = await client(t);
  const mine = `127.0.0.1:${c.port}`;
  const cases = [
    ['type', null], ['txid', null], ['cookie', mine], ['short', null], ['overlong', null],
    ['ipv6-only', null], ['ipv6-first', mine], ['software-first', mine], ['plain-mapped', null], [null, mine],
  ];
  for (const [garble, want] of cases) {
    assert.equal((await stun.control({ op: 'set', config: { garble } })).status, 200);
    const txid = crypto.randomBytes(12);
    await c.send(request(txid), stun.port);
    const got = await c.next();
    assert.ok(got, `${garble}: a datagram still comes`);
    assert.equal(read(got.msg, txid), want, String(garble));
  }
});

test('silent, late, dropping and answering from another socket', async (t) => {
  const stun = await startStun(t, { mode: 'silent' }, { alt: '127.0.0.3:0' });
  assert.equal(stun.alt.host, '127.0.0.3');
  const c = await client(t);
  const txid = crypto.randomBytes(12);

  await c.send(request(txid), stun.port);
  assert.equal(await c.next(300), null, 'silent');

  await stun.control({ op: 'set', config: { mode: 'answer', delayMs: 250 } });
  let sent = Date.now();
  await c.send(request(txid), stun.port);
  let got = await c.next();
  assert.ok(got.at - sent >= 250, `late by ${got.at - sent} ms`);

  await stun.control({ op: 'set', config: { delayMs: 0, dropFirst: 2 } });
  await stun.control({ op: 'clear' });
  for (let i = 0; i < 3; i++) await c.send(request(txid), stun.port);
  got = await c.next();
  assert.ok(got);
  assert.equal(await c.next(200), null, 'only the third is answered');
  assert.deepEqual((await stun.log()).map((e) => e.answered), [false, false, true]);

  await stun.control({ op: 'set', config: { dropFirst: 0, from: 'alt' } });
  sent = Date.now();
  await c.send(request(txid), stun.port);
  got = await c.next();
  assert.deepEqual([got.rinfo.address, got.rinfo.port], ['127.0.0.3', stun.alt.port]);
  assert.equal(read(got.msg, txid), `127.0.0.1:${c.port}`, 'still the address the request came from');

  await stun.control({ op: 'reset' });
  await c.send(request(txid), stun.port);
  assert.equal(await c.next(300), null, 'reset goes back to the started config');
});

test('an IPv6 listener answers IPv4 clients with the IPv4 mapping', async (t) => {
  const stun = await startStun(t, {}, { listen: '[::]:0' }).catch(() => null);
  if (!stun) return t.skip('no IPv6 here');
  const c = await client(t);
  const txid = crypto.randomBytes(12);
  await c.send(request(txid), stun.port);
  assert.equal(read((await c.next()).msg, txid), `127.0.0.1:${c.port}`);

  // An IPv6 client gets the RFC 5389 mapping of length 20, which the prober
  // skips, XOR-ed with the cookie and the transaction id.
  const six = dgram.createSocket({ type: 'udp6', ipv6Only: true });
  t.after(() => six.close());
  const bound = await new Promise((r) => six.bind(0, '::1', r).once('error', () => r(false)));
  if (bound === false) return;
  const answer = new Promise((r) => six.once('message', r));
  six.send(request(txid), stun.port, '::1');
  const msg = await answer;
  assert.equal(read(msg, txid), null);
  assert.deepEqual([msg.readUInt16BE(20), msg.readUInt16BE(22), msg[25]], [0x0020, 20, 2]);
  assert.equal(msg.readUInt16BE(26) ^ 0x2112, six.address().port);
  const key = Buffer.concat([Buffer.from([0x21, 0x12, 0xa4, 0x42]), txid]);
  const addr = Buffer.from(msg.subarray(28, 44).map((b, i) => b ^ key[i]));
  assert.equal(addr.toString('hex'), '00000000000000000000000000000001');
});

test('it stops on SIGTERM and refuses bad settings', async (t) => {
  const stun = await startStun(t);
  for (const config of [{ mode: 'loud' }, { garble: 'x' }, { mapped: '[::1]:3' }, { delayMs: -1 }, { other: 1 }]) {
    const r = await stun.control({ op: 'set', config });
    assert.equal(r.status, 400, JSON.stringify(config));
  }
  assert.equal((await stun.control({ op: 'what' })).status, 400);
  assert.deepEqual(await stun.stop(), { code: 0, signal: null });
  assert.match(stun.stderr, /stun stopping signal=SIGTERM/);
});
