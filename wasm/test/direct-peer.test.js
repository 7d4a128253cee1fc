// A Link runs a real session with the native direct-accept responder
// (tests/peers/direct_peer.cpp, OpenSSL primitives) over a Unix socket, with
// the carrier framing of page pipes. The page's primitives are noble's, so
// the two ends cross-check each other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { page, root, encode, decode, hex } from './harness.js';

const peerBinary = process.env.VELBROOK_DIRECT_PEER ||
  path.join(root, 'build/ci/tests/peers/velbrook_direct_peer');

// Starts the peer; answers its pid, its host key and a way to stop it.
async function startPeer() {
  assert.ok(existsSync(peerBinary), `no direct peer at ${peerBinary} (build velbrook_direct_peer)`);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'velbrook-peer-'));
  const socket = path.join(dir, 'peer.sock');
  const child = spawn(peerBinary, [socket], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const key = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^ready ([0-9a-f]{64})\n/.exec(out);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`the direct peer ended early (${code})`)));
    setTimeout(() => reject(new Error('the direct peer did not get ready')), 10000).unref();
  });
  return {
    key,
    socket,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The carrier: whole messages, each a u32 big-endian length and its bytes.
class Carrier {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.messages = [];
    this.waiting = null;
    socket.on('data', (d) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      while (this.buffer.length >= 4) {
        const n = this.buffer.readUInt32BE(0);
        if (this.buffer.length < 4 + n) break;
        this.messages.push(new Uint8Array(this.buffer.subarray(4, 4 + n)));
        this.buffer = this.buffer.subarray(4 + n);
      }
      this.wake();
    });
    socket.on('close', () => {
      this.closed = true;
      this.wake();
    });
  }
  wake() {
    const w = this.waiting;
    this.waiting = null;
    w?.();
  }
  send(m) {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(m.length);
    this.socket.write(Buffer.concat([head, m]));
  }
  async next(ms = 10000) {
    const deadline = Date.now() + ms;
    while (this.messages.length === 0) {
      if (this.closed) throw new Error('the carrier closed');
      if (Date.now() > deadline) throw new Error('no message in time');
      await new Promise((resolve) => {
        this.waiting = resolve;
        setTimeout(resolve, 100).unref();
      });
    }
    return this.messages.shift();
  }
}

// A page's session over a carrier: sends what the link yields after every
// call, and gathers events.
class Session {
  constructor(link, carrier) {
    this.link = link;
    this.carrier = carrier;
    this.events = [];
  }
  flush() {
    for (let m = this.link.outgoing(); m !== undefined; m = this.link.outgoing()) this.carrier.send(m);
  }
  // Waits for the first event that matches, consuming events before it;
  // data is acknowledged as the page consumes it.
  async expect(match, what) {
    for (;;) {
      const i = this.events.findIndex(match);
      if (i >= 0) return this.events.splice(i, 1)[0];
      const ev = this.link.receive(await this.carrier.next().catch((e) => {
        throw new Error(`waiting for ${what}: ${e.message}`);
      }));
      if (ev?.t === 'data') this.link.ack(ev.id, ev.data.length);
      this.flush();
      if (ev) this.events.push(ev);
    }
  }
  async answer(ctl, command) {
    this.link.send(ctl, encode(command));
    this.flush();
    const ev = await this.expect((e) => e.t === 'data' && e.id === ctl, `the answer to ${command}`);
    return decode(ev.data);
  }
}

const fill = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + seed) & 0xff);

test('a Link runs a session with the native direct-accept responder', async (t) => {
  const { Link, newKeypair } = await page();
  const peer = await startPeer();
  t.after(() => peer.stop());
  const socket = net.connect(peer.socket);
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  t.after(() => socket.destroy());
  const carrier = new Carrier(socket);

  const device = newKeypair();
  const grant = encode('a saved grant');
  const link = new Link(device.private, peer.key, 'direct', 'direct', grant);
  t.after(() => link.free());
  carrier.send(link.hello());
  link.finish(await carrier.next());
  const s = new Session(link, carrier);

  const ctl = link.open(encode('ctl'));
  assert.equal(ctl, 1);
  s.flush();
  assert.equal(await s.answer(ctl, 'whoami'), `key ${device.public} payload ${hex(grant)}`);

  // Data both ways: the echo stream sends back what it gets, in order,
  // also when that is more than one window.
  const echo = link.open(encode('echo'));
  assert.equal(echo, 3);
  const sent = [];
  for (let i = 0; i < 10; i++) {
    const chunk = fill(60000, i);
    while (!link.send(echo, chunk)) {
      s.flush();
      await s.expect((e) => e.t === 'writable' && e.id === echo, 'writable on echo');
    }
    sent.push(chunk);
    s.flush();
  }
  for (const chunk of sent) {
    const ev = await s.expect((e) => e.t === 'data' && e.id === echo, 'echoed data');
    assert.deepEqual(ev.data, chunk);
  }

  // A stream the computer opens.
  assert.equal(await s.answer(ctl, 'open from the computer'), 'opened 2');
  const opened = await s.expect((e) => e.t === 'opened', 'the computer\'s stream');
  assert.deepEqual(opened, { t: 'opened', id: 2, metadata: encode('from the computer') });
  const first = await s.expect((e) => e.t === 'data' && e.id === 2, 'data on the computer\'s stream');
  assert.equal(decode(first.data), 'from peer');
  link.send(2, encode('back to you'));
  s.flush();
  const back = await s.expect((e) => e.t === 'data' && e.id === 2, 'the echo on stream 2');
  assert.equal(decode(back.data), 'back to you');

  // A full window: false, nothing queued, then "writable" once the
  // computer has consumed the bytes.
  const hold = link.open(encode('hold'));
  for (let i = 0; i < 4; i++) assert.equal(link.send(hold, fill(60000, 40 + i)), true);
  const late = fill(30000, 99);
  assert.equal(link.send(hold, late), false);
  s.flush();
  assert.equal(await s.answer(ctl, `release ${hold}`), `released ${hold} 240000`);
  await s.expect((e) => e.t === 'writable' && e.id === hold, 'writable on hold');
  assert.equal(link.send(hold, late), true);
  s.flush();
  assert.equal(await s.answer(ctl, `release ${hold}`), `released ${hold} 30000`);

  // Close and reset from the page reach the computer.
  link.close(echo);
  s.flush();
  assert.equal(decode((await s.expect((e) => e.t === 'data' && e.id === ctl, 'closed report')).data),
               `closed ${echo}`);
  link.reset(hold, 'no longer wanted');
  s.flush();
  assert.equal(decode((await s.expect((e) => e.t === 'data' && e.id === ctl, 'reset report')).data),
               `reset ${hold} no longer wanted`);
  assert.throws(() => link.send(echo, encode('x')), { message: 'no such stream' });

  // Close and reset from the computer reach the page.
  const other = link.open(encode('echo'));
  s.flush();
  link.send(ctl, encode(`reset ${other} gone: é`));
  link.send(ctl, encode('close 2'));
  s.flush();
  assert.deepEqual(await s.expect((e) => e.t === 'reset', 'the reset'),
                   { t: 'reset', id: other, reason: 'gone: é' });
  assert.deepEqual(await s.expect((e) => e.t === 'closed', 'the close'), { t: 'closed', id: 2 });
  assert.throws(() => link.send(2, encode('x')), { message: 'no such stream' });
});

test('the native responder refuses a Link made for another key', async (t) => {
  const { Link, newKeypair } = await page();
  const peer = await startPeer();
  t.after(() => peer.stop());
  const socket = net.connect(peer.socket);
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  t.after(() => socket.destroy());
  const carrier = new Carrier(socket);
  const link = new Link(newKeypair().private, newKeypair().public, 'direct', 'direct');
  t.after(() => link.free());
  carrier.send(link.hello());
  await assert.rejects(carrier.next(), { message: 'the carrier closed' });
});
