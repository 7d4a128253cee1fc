'use strict';
// Dials, refusals and the carriage of messages between a dialer and a host.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startRelay, open, dial, dialUrl, attachHost, pickUp, pairedDial } = require('./helpers.js');

const HOST = 'box 1/ü%';
const CONFIG = {
  hosts: {
    [HOST]: { hostToken: 'host-secret', dialTokens: ['dial-secret'] },
    open: { hostToken: 'h2', dialTokens: 'any' },
  },
};

test('a picked-up dial gets the ready notice and carries bytes unchanged and in order both ways', async (t) => {
  const relay = await startRelay(t, CONFIG);
  const { dialer, accept, conn } = await pairedDial(relay, HOST, { token: 'dial-secret', hostToken: 'host-secret' });
  assert.match(conn, /^[0-9a-f]{16}$/);

  const sizes = [0, 1, 2, 125, 126, 65535, 65536, 71680, 300000];
  const up = sizes.map((n) => crypto.randomBytes(n));
  const down = sizes.map((n) => crypto.randomBytes(n)).reverse();
  for (const b of up) dialer.send(b);
  for (const b of down) accept.send(b);
  for (const b of up) {
    const ev = await accept.next();
    assert.equal(ev.type, 'binary');
    assert.ok(ev.data.equals(b), `host got ${ev.data.length} bytes, wanted ${b.length}`);
  }
  for (const b of down) {
    const ev = await dialer.next();
    assert.equal(ev.type, 'binary');
    assert.ok(ev.data.equals(b));
  }

  // Text from either end is a keepalive for the relay, not something to carry.
  dialer.send('not carried');
  dialer.send(Buffer.from('after'));
  const ev = await accept.next();
  assert.equal(ev.type, 'binary');
  assert.equal(ev.data.toString(), 'after');

  const state = await relay.state();
  const mine = state.conns.find((c) => c.conn === conn);
  assert.equal(mine.host, HOST, 'the host id is percent-decoded');
  assert.equal(mine.auth, 'bearer');
  assert.equal(mine.fromDialer.binary, up.length + 1);
  assert.equal(mine.fromDialer.text, 1);
});

test('the token offered as a subprotocol is accepted and echoed back', async (t) => {
  const relay = await startRelay(t, CONFIG);
  const host = await attachHost(relay, HOST, 'host-secret');
  const cases = [
    { name: 'subprotocol only', protocols: ['velbrook.token.dial-secret'], echo: 'velbrook.token.dial-secret', auth: 'subprotocol' },
    { name: 'bearer only', token: 'dial-secret', echo: '', auth: 'bearer' },
    { name: 'both, bearer wrong', token: 'nope', protocols: ['velbrook.token.dial-secret'], echo: 'velbrook.token.dial-secret', auth: 'subprotocol' },
    { name: 'among others', protocols: ['chat', 'velbrook.token.dial-secret'], echo: 'velbrook.token.dial-secret', auth: 'subprotocol' },
  ];
  for (const c of cases) {
    const r = await pairedDial(relay, HOST, { token: c.token, protocols: c.protocols, hostClient: host, hostToken: 'host-secret' });
    assert.equal(r.protocol, c.echo, c.name);
    const st = await relay.state();
    assert.equal(st.conns.find((x) => x.conn === r.conn).auth, c.auth, c.name);
    r.dialer.close(1000);
    await r.accept.next();
  }
});

test('a dial whose credentials do not fit is refused with 401', async (t) => {
  const relay = await startRelay(t, CONFIG);
  await attachHost(relay, HOST, 'host-secret');
  const cases = [
    { name: 'no token' },
    { name: 'wrong token', token: 'dial-secreT' },
    { name: 'host token is no dial token', token: 'host-secret' },
    { name: 'wrong scheme', headers: { Authorization: 'Basic dial-secret' } },
    { name: 'wrong subprotocol token', protocols: ['velbrook.token.other'] },
    { name: 'token without the subprotocol prefix', protocols: ['dial-secret'] },
  ];
  for (const c of cases) {
    const r = await dial(relay, HOST, c);
    assert.equal(r.status, 401, c.name);
    assert.equal(r.headers['velbrook-relay'], undefined, c.name);
  }
  // A host that takes any token takes none too.
  const r = await dial(relay, 'open', {});
  assert.equal(r.client, undefined);
  assert.equal(r.status, 404, 'not attached, so offline after the credentials passed');
});

test('refusals carry the status and headers the dialer tells apart', async (t) => {
  const relay = await startRelay(t, {
    hosts: {
      moved: { dialTokens: 'any', movedTo: 'ws://127.0.0.1:9/' },
      lost: { dialTokens: 'any', relays: ['wss://a.example', ' wss://b.example ', ''] },
      sleeping: { dialTokens: 'any' },
      scripted: { dialTokens: 'any', answer: 'echo', refuse: { status: 503, times: 2 } },
    },
  });
  const cases = [
    { host: 'moved', status: 404, relay: 'ws://127.0.0.1:9/', relays: undefined },
    { host: 'lost', status: 404, relay: '', relays: 'wss://a.example,  wss://b.example ,' },
    { host: 'sleeping', status: 404, relay: undefined, relays: undefined },
    { host: 'nobody-knows', status: 404, relay: undefined, relays: undefined },
    { host: 'scripted', status: 503 },
    { host: 'scripted', status: 503 },
  ];
  for (const c of cases) {
    const r = await dial(relay, c.host);
    assert.equal(r.status, c.status, c.host);
    if ('relay' in c) {
      assert.equal(r.headers['velbrook-relay'], c.relay, c.host);
      assert.equal(r.headers['velbrook-relays'], c.relays, c.host);
    }
  }
  // The scripted refusal was used up: the echo host answers now.
  const r = await dial(relay, 'scripted');
  assert.ok(r.client);
  assert.equal(JSON.parse((await r.client.next()).text).t, 'ready');
});

test('scripted refusals send any status with raw header lines', async (t) => {
  const relay = await startRelay(t, { hosts: { h: { dialTokens: 'any', answer: 'echo' } } });
  const cases = [
    { status: 403, headers: [] },
    { status: 401, headers: [] },
    { status: 404, headers: [] },
    { status: 404, headers: ['velbrook-relay:'] },
    { status: 404, headers: ['velbrook-relay: wss://other.example//'] },
    { status: 404, headers: ['velbrook-relay:', 'velbrook-relays: ,, wss://x.example ,wss://y.example,'] },
    { status: 404, headers: ['velbrook-relay: wss://caf\u00e9.example'] },
    { status: 429, headers: ['Retry-After: 1'] },
    { status: 502, headers: [] },
    { status: 503, headers: [] },
    { status: 504, headers: [] },
    { status: 200, headers: [] },
  ];
  for (const c of cases) {
    const set = await relay.control({ op: 'set', config: { refuse: { status: c.status, headers: c.headers } } });
    assert.equal(set.status, 200);
    const r = await dial(relay, 'h');
    assert.equal(r.status, c.status);
    const raw = [];
    for (let i = 0; i < r.rawHeaders.length; i += 2) raw.push(`${r.rawHeaders[i]}: ${r.rawHeaders[i + 1]}`);
    for (const line of c.headers) {
      const [name, ...rest] = line.split(':');
      const want = rest.join(':').trim();
      // Bytes go out as written: a latin1 byte arrives as that one byte.
      assert.ok(raw.some((l) => l.toLowerCase() === `${name.toLowerCase()}: ${want}`), `${line} in ${raw}`);
    }
  }
  // A header line that would split the response is not taken.
  const bad = await relay.control({ op: 'set', config: { refuse: { status: 404, headers: ['a: b\r\nc: d'] } } });
  assert.equal(bad.status, 400);
});

test('requests that are not a dial are refused with 400', async (t) => {
  const relay = await startRelay(t, CONFIG);
  const cases = [
    `${relay.url}/v1/dial`,
    `${relay.url}/v1/dial?host=`,
    `${relay.url}/v1/dial?host=%zz`,
    `${relay.url}//v1/dial?host=x`,
    `${relay.url}/v1/dial/?host=x`,
    `${relay.url}/v2/dial?host=x`,
  ];
  for (const url of cases) {
    const r = await open(url, { token: 'dial-secret' });
    assert.equal(r.status, 400, url);
  }
});

test('the host id is taken percent-decoded, "+" included as itself', async (t) => {
  const relay = await startRelay(t, { openHosts: true, hosts: { 'a+b': { dialTokens: 'any' } } });
  const host = await attachHost(relay, 'a+b');
  const dialing = open(`${relay.url}/v1/dial?host=a+b`);
  const picked = await pickUp(relay, host);
  const d = await dialing;
  assert.equal(JSON.parse((await d.client.next()).text).conn, picked.conn);
  // "a b" is another host, not attached.
  assert.equal((await open(`${relay.url}/v1/dial?host=a%20b`)).status, 404);
  assert.equal(dialUrl(relay, 'a+b').endsWith('host=a%2Bb'), true);
});

test('host attach and pick-up check the host token', async (t) => {
  const relay = await startRelay(t, CONFIG);
  const cases = [
    { name: 'no token', host: HOST, token: undefined, status: 401 },
    { name: 'wrong token', host: HOST, token: 'dial-secret', status: 401 },
    { name: 'unknown host without openHosts', host: 'stranger', token: 'x', status: 401 },
  ];
  for (const c of cases) {
    const r = await open(`${relay.url}/v1/host?host=${encodeURIComponent(c.host)}`, { token: c.token });
    assert.equal(r.status, c.status, c.name);
  }
  const host = await attachHost(relay, HOST, 'host-secret');
  const dialing = dial(relay, HOST, { token: 'dial-secret' });
  const ann = JSON.parse((await host.next()).text);
  assert.equal(ann.t, 'dial');
  const acc = (token, conn = ann.conn) => open(`${relay.url}/v1/accept?conn=${encodeURIComponent(conn)}`, { token });
  assert.equal((await acc('wrong')).status, 401);
  assert.equal((await acc('host-secret', 'ffffffffffffffff')).status, 404);
  const ok = await acc('host-secret');
  assert.ok(ok.client);
  assert.equal((await acc('host-secret')).status, 409, 'a dial is picked up once');
  const d = await dialing;
  assert.equal(JSON.parse((await d.client.next()).text).t, 'ready');
});

test('a host can name the dial tokens it takes, and a new attach replaces the old', async (t) => {
  const relay = await startRelay(t, { openHosts: true });
  const first = await attachHost(relay, 'laptop');
  first.send(JSON.stringify({ t: 'tokens', tokens: ['t1', 't2'] }));
  await new Promise((r) => setTimeout(r, 50));
  assert.equal((await dial(relay, 'laptop', { token: 't3' })).status, 401);
  const r = await pairedDial(relay, 'laptop', { token: 't2', hostClient: first });
  assert.ok(r.conn);

  const second = await attachHost(relay, 'laptop');
  const closed = await first.next();
  assert.deepEqual([closed.type, closed.code, closed.reason], ['close', 1000, 'replaced']);
  assert.equal((await dial(relay, 'laptop', { token: 't2' })).status, 401, 'tokens go with the attach');
  second.send(JSON.stringify({ t: 'tokens', tokens: ['t4'] }));
  await new Promise((r) => setTimeout(r, 50));
  assert.ok((await pairedDial(relay, 'laptop', { token: 't4', hostClient: second })).conn);
  assert.deepEqual((await relay.state()).hosts, ['laptop']);
});

test('a spare pick-up socket takes the next dial without an announcement', async (t) => {
  const relay = await startRelay(t, CONFIG);
  const spareUrl = (host) => `${relay.url}/v1/accept?host=${encodeURIComponent(host)}`;
  assert.equal((await open(spareUrl(HOST), { token: 'host-secret' })).status, 404, 'only for an attached host');
  const host = await attachHost(relay, HOST, 'host-secret');
  assert.equal((await open(spareUrl(HOST), { token: 'wrong' })).status, 401);
  assert.equal((await open(`${relay.url}/v1/accept?host=`, { token: 'host-secret' })).status, 400);
  const spare = (await open(spareUrl(HOST), { token: 'host-secret' })).client;
  assert.ok(spare);

  const d = await dial(relay, HOST, { token: 'dial-secret' });
  const ready = JSON.parse((await spare.next()).text);
  assert.equal(ready.t, 'ready');
  assert.match(ready.conn, /^[0-9a-f]{16}$/);
  assert.deepEqual(JSON.parse((await d.client.next()).text), { t: 'ready', conn: ready.conn });
  d.client.send(Buffer.from('up'));
  spare.send(Buffer.from('down'));
  assert.equal((await spare.next()).data.toString(), 'up');
  assert.equal((await d.client.next()).data.toString(), 'down');
  await host.quiet(100);

  // With the spare used up the next dial is announced and picked up as before.
  const second = await pairedDial(relay, HOST, { token: 'dial-secret', hostToken: 'host-secret', hostClient: host });
  assert.notEqual(second.conn, ready.conn);

  // A spare that closed is never handed a dial; spares go when the host leaves.
  const gone = (await open(spareUrl(HOST), { token: 'host-secret' })).client;
  gone.close(1000, '');
  await gone.next();
  const kept = (await open(spareUrl(HOST), { token: 'host-secret' })).client;
  const third = await dial(relay, HOST, { token: 'dial-secret' });
  assert.equal(JSON.parse((await kept.next()).text).t, 'ready');
  assert.equal(JSON.parse((await third.client.next()).text).t, 'ready');
  const idle = (await open(spareUrl(HOST), { token: 'host-secret' })).client;
  host.close(1000, '');
  const closed = await idle.next();
  assert.deepEqual([closed.type, closed.code, closed.reason], ['close', 1000, 'host left']);
});
