'use strict';
// The relay's scripted faults: what comes before or instead of the ready
// notice, pick-up failures, forwarding delays, closes and keepalives.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startRelay, dial, attachHost, pickUp, pairedDial, until, sleep } = require('./helpers.js');

// A dial to a host that the relay answers itself (echo) or that never picks
// up (none), with the given dial script.
async function scripted(t, answer, script, extra = {}) {
  return startRelay(t, { ...extra, hosts: { h: { dialTokens: 'any', answer, dial: script } } });
}

test('the first messages and the close before ready follow the script', async (t) => {
  const cases = [
    { name: 'binary before ready', script: { before: [{ binary: '00ff' }] }, want: [['binary', '00ff'], ['ready']] },
    { name: 'text that is not JSON', script: { before: [{ text: 'hello' }] }, want: [['text', 'hello'], ['ready']] },
    { name: 'JSON without t', script: { before: [{ text: '{"conn":"x"}' }] }, want: [['text', '{"conn":"x"}'], ['ready']] },
    { name: 'ready without conn', script: { readyText: '{"t":"ready"}' }, want: [['text', '{"t":"ready"}']] },
    { name: 'conn with a blank', script: { readyText: '{"t":"ready","conn":"a b"}' }, want: [['text', '{"t":"ready","conn":"a b"}']] },
    { name: 'fixed conn id', script: { connId: 'c-1' }, want: [['text', '{"t":"ready","conn":"c-1"}']] },
    { name: 'close: host unreachable', script: { ready: 'close', closeReason: 'host unreachable' }, want: [['close', 1000, 'host unreachable']] },
    { name: 'close: host did not answer', script: { ready: 'close', closeReason: 'host did not answer', closeCode: 4000 }, want: [['close', 4000, 'host did not answer']] },
    { name: 'close without reason', script: { ready: 'close', closeReason: '' }, want: [['close', 1000, '']] },
    { name: 'close without code', script: { ready: 'close', closeCode: null }, want: [['close', 1005, '']] },
    { name: 'dropped stream', script: { ready: 'drop' }, want: [['close', 1006, '']] },
    { name: 'pong before ready', script: { before: [{ pong: '' }], ready: 'close' }, want: [['pong'], ['close', 1000, 'host unreachable']] },
  ];
  const relay = await scripted(t, 'echo', {});
  for (const c of cases) {
    await relay.control({ op: 'host', host: 'h', config: { dialTokens: 'any', answer: 'echo', dial: c.script } });
    const { client } = await dial(relay, 'h');
    for (const w of c.want) {
      const ev = await client.next({ skip: [] });
      assert.equal(ev.type, w[0] === 'ready' ? 'text' : w[0], c.name);
      if (w[0] === 'binary') assert.equal(ev.data.toString('hex'), w[1], c.name);
      if (w[0] === 'text') assert.equal(ev.text, w[1], c.name);
      if (w[0] === 'ready') assert.equal(JSON.parse(ev.text).t, 'ready', c.name);
      if (w[0] === 'close') assert.deepEqual([ev.code, ev.reason], [w[1], w[2]], c.name);
    }
    client.close();
  }
});

test('a ready notice can be held back, or never come while pings keep the wait going', async (t) => {
  const relay = await scripted(t, 'echo', { readyDelayMs: 300 });
  const started = Date.now();
  const { client } = await dial(relay, 'h');
  const ev = await client.next();
  assert.equal(JSON.parse(ev.text).t, 'ready');
  assert.ok(ev.at - started >= 300, `ready after ${ev.at - started} ms`);

  await relay.control({ op: 'host', host: 'h', config: { dialTokens: 'any', answer: 'none', dial: { ready: 'never', preReadyPingMs: 40 } } });
  const never = (await dial(relay, 'h')).client;
  await sleep(400);
  const seen = never.events.map((e) => e.type);
  assert.ok(seen.length >= 3, `pings: ${seen}`);
  assert.ok(seen.every((x) => x === 'ping'), `only pings before a ready that never comes: ${seen}`);
});

test('a dial the host does not pick up, declines or leaves is closed with the reason', async (t) => {
  const relay = await startRelay(t, { openHosts: true, pickupTimeoutMs: 200, hosts: { h: { dialTokens: 'any' }, quiet: { dialTokens: 'any', answer: 'none' } } });
  const host = await attachHost(relay, 'h');

  // No pick-up in time.
  let d = (await dial(relay, 'h')).client;
  const ann = JSON.parse((await host.next()).text);
  let ev = await d.next();
  assert.deepEqual([ev.type, ev.reason], ['close', 'host did not answer']);
  assert.deepEqual(JSON.parse((await host.next()).text), { t: 'cancel', conn: ann.conn });

  // A host that the relay counts as there but that never answers.
  d = (await dial(relay, 'quiet')).client;
  ev = await d.next();
  assert.deepEqual([ev.type, ev.reason], ['close', 'host did not answer']);

  // Declined, with the default and with a named reason.
  for (const [reason, want] of [[undefined, 'host unreachable'], ['host did not answer', 'host did not answer']]) {
    d = (await dial(relay, 'h')).client;
    const a = JSON.parse((await host.next()).text);
    host.send(JSON.stringify({ t: 'decline', conn: a.conn, reason }));
    ev = await d.next();
    assert.deepEqual([ev.type, ev.reason], ['close', want]);
  }

  // The dialer gives up first: the host hears of it.
  d = (await dial(relay, 'h')).client;
  const gone = JSON.parse((await host.next()).text);
  d.close(1000);
  assert.deepEqual(JSON.parse((await host.next()).text), { t: 'cancel', conn: gone.conn });

  // The host leaves with a dial waiting.
  d = (await dial(relay, 'h')).client;
  await host.next();
  host.close(1000);
  ev = await d.next();
  assert.deepEqual([ev.type, ev.reason], ['close', 'host unreachable']);
  assert.equal((await dial(relay, 'h')).status, 404, 'offline once the host left');
});

test('either end closing closes the other with 1008 after what it had sent', async (t) => {
  const relay = await startRelay(t, { openHosts: true, forwardDelayMs: 50, hosts: { h: { dialTokens: 'any' } } });
  const host = await attachHost(relay, 'h');
  for (const closer of ['dialer', 'accept']) {
    const r = await pairedDial(relay, 'h', { hostClient: host });
    const [from, to] = closer === 'dialer' ? [r.dialer, r.accept] : [r.accept, r.dialer];
    from.send(Buffer.from('last words'));
    from.close(1000, 'bye');
    const msg = await to.next();
    assert.equal(msg.data.toString(), 'last words', closer);
    const ev = await to.next();
    assert.deepEqual([ev.type, ev.code, ev.reason], ['close', 1008, 'peer closed'], closer);
  }
  // The code is the relay's to choose, so a test can have a plain close.
  for (const [peerClose, want] of [[{ code: 1000, reason: '' }, 1000], [{ code: null, reason: '' }, 1005]]) {
    await relay.control({ op: 'set', config: { peerClose } });
    const r = await pairedDial(relay, 'h', { hostClient: host });
    r.accept.close();
    const ev = await r.dialer.next();
    assert.deepEqual([ev.code, ev.reason], [want, '']);
  }
});

test('the control endpoint closes a connection now', async (t) => {
  const relay = await startRelay(t, { openHosts: true, hosts: { h: { dialTokens: 'any' } } });
  const host = await attachHost(relay, 'h');
  const cases = [
    { cmd: {}, dialer: [1008, ''], accept: [1008, ''] },
    { cmd: { reason: 'session over' }, dialer: [1008, 'session over'], accept: [1008, 'session over'] },
    { cmd: { side: 'dialer', code: 1000 }, dialer: [1000, ''], accept: [1008, 'peer closed'] },
    { cmd: { drop: true }, dialer: [1006, ''], accept: [1006, ''] },
  ];
  for (const c of cases) {
    const r = await pairedDial(relay, 'h', { hostClient: host });
    const res = await relay.control({ op: 'close', conn: r.conn, ...c.cmd });
    assert.equal(res.status, 200);
    assert.deepEqual(res.body.closed, [r.conn]);
    for (const side of ['dialer', 'accept']) {
      const ev = await r[side].next();
      assert.deepEqual([ev.type, ev.code, ev.reason], ['close', ...c[side]], `${JSON.stringify(c.cmd)} ${side}`);
    }
  }
  assert.equal((await relay.control({ op: 'close', conn: 'nope' })).status, 400);
  const a = await pairedDial(relay, 'h', { hostClient: host });
  const b = await pairedDial(relay, 'h', { hostClient: host });
  await relay.control({ op: 'close', conn: '*' });
  for (const c of [a.dialer, b.dialer]) assert.equal((await c.next()).code, 1008);
  assert.deepEqual((await relay.state()).conns, []);
});

test('a forwarding delay slows each message and keeps the order both ways', async (t) => {
  const relay = await startRelay(t, { openHosts: true, forwardDelayMs: 120, hosts: { h: { dialTokens: 'any' } } });
  const r = await pairedDial(relay, 'h');
  const sent = Date.now();
  r.dialer.send(Buffer.from('ping'));
  const got = await r.accept.next();
  r.accept.send(got.data);
  const back = await r.dialer.next();
  assert.equal(back.data.toString(), 'ping');
  assert.ok(back.at - sent >= 240, `round trip ${back.at - sent} ms under a 120 ms delay each way`);

  // Shortening the delay mid-stream must not let later messages overtake.
  for (let i = 0; i < 20; i++) {
    r.dialer.send(Buffer.from([i]));
    r.accept.send(Buffer.from([100 + i]));
    if (i === 9) await relay.control({ op: 'set', config: { forwardDelayMs: 0 } });
  }
  for (let i = 0; i < 20; i++) {
    assert.equal((await r.accept.next()).data[0], i);
    assert.equal((await r.dialer.next()).data[0], 100 + i);
  }
});

test('pings are answered, and keepalives are sent as configured', async (t) => {
  const relay = await startRelay(t, { openHosts: true, keepalive: { kind: 'text', everyMs: 60 }, hosts: { h: { dialTokens: 'any' } } });
  const host = await attachHost(relay, 'h');
  let r = await pairedDial(relay, 'h', { hostClient: host });
  r.dialer.ws.ping(Buffer.from('k1'));
  const pong = await r.dialer.next({ skip: ['text'] });
  assert.deepEqual([pong.type, pong.data.toString()], ['pong', 'k1']);
  await until(() => (r.dialer.events.filter((e) => e.type === 'text' && e.text === '').length >= 2), 2000, 'text keepalives');
  assert.ok(r.accept.events.some((e) => e.type === 'text' && e.text === ''), 'the host end gets them too');
  const st = (await relay.state()).conns.find((c) => c.conn === r.conn);
  assert.equal(st.fromDialer.pings, 1, 'the relay counts the dialer\'s pings');
  r.dialer.close();

  for (const kind of ['ping', 'pong', 'none']) {
    await relay.control({ op: 'set', config: { keepalive: { kind, everyMs: 60 } } });
    r = await pairedDial(relay, 'h', { hostClient: host });
    r.dialer.events.length = 0;
    await sleep(350);
    const kinds = new Set(r.dialer.events.map((e) => e.type));
    if (kind === 'none') assert.equal(kinds.size, 0, `${kind}: ${[...kinds]}`);
    else assert.deepEqual([...kinds], [kind], kind);
    // Pong-only still answers pings.
    r.dialer.ws.ping();
    assert.equal((await r.dialer.next({ skip: ['ping'] })).type, 'pong', kind);
    r.dialer.close();
  }

  await relay.control({ op: 'set', config: { answerPings: false, keepalive: { kind: 'none', everyMs: 1000 } } });
  r = await pairedDial(relay, 'h', { hostClient: host });
  r.dialer.ws.ping();
  await r.dialer.quiet(300, []);
});

test('what either end sends before the dialer is ready waits for the ready notice', async (t) => {
  const relay = await startRelay(t, { openHosts: true, hosts: { h: { dialTokens: 'any', dial: { readyDelayMs: 200 } } } });
  const host = await attachHost(relay, 'h');
  const { client: dialer } = await dial(relay, 'h');
  dialer.send(Buffer.from('early from the dialer'));
  const { accept } = await pickUp(relay, host);
  accept.send(Buffer.from('early from the host'));
  const first = await dialer.next();
  assert.equal(first.type, 'text');
  assert.equal(JSON.parse(first.text).t, 'ready');
  assert.equal((await dialer.next()).data.toString(), 'early from the host');
  assert.equal((await accept.next()).data.toString(), 'early from the dialer');
});
