'use strict';
// The relay as a process: its stdout line, TLS, what it logs, the control
// endpoint's guard, its config checks and how it stops.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { startRelay, dial, attachHost, pairedDial, tempDir, until } = require('./helpers.js');

const RELAY = path.join(__dirname, '..', 'relay.js');

// A CA made for this test and a leaf for 127.0.0.1 signed by it.
function makeCa(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=velbrook test CA', '-keyout', 'ca.key', '-out', 'ca.pem');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-subj', '/CN=127.0.0.1', '-keyout', 'leaf.key', '-out', 'leaf.csr');
  fs.writeFileSync(path.join(dir, 'leaf.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  run('x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', 'leaf.ext', '-out', 'leaf.pem');
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'leaf.pem'), key: path.join(dir, 'leaf.key') };
}

test('it prints its address, listens where told and stops on SIGTERM', async (t) => {
  const relay = await startRelay(t, {}, { listen: '127.0.0.2:0' });
  assert.equal(relay.host, '127.0.0.2');
  assert.match(relay.stdout[0], /^listening 127\.0\.0\.2:\d+$/);
  const ipv6 = await startRelay(t, {}, { listen: '[::1]:0' }).catch(() => null);
  if (ipv6) assert.match(ipv6.stdout[0], /^listening \[::1\]:\d+$/);
  assert.deepEqual(await relay.stop(), { code: 0, signal: null });
  assert.equal(relay.stdout.length, 1, 'one line on stdout');
});

test('wss: a dialer that trusts the test CA gets through, one that does not is stopped', async (t) => {
  const dir = tempDir(t);
  const pki = makeCa(dir);
  const relay = await startRelay(t, { hosts: { h: { dialTokens: ['tok'], answer: 'echo' } } },
    { args: ['--cert', pki.cert, '--key', pki.key], scheme: 'wss' });
  const ca = fs.readFileSync(pki.ca);
  const { client, protocol } = await dial(relay, 'h', { ca, protocols: ['velbrook.token.tok'] });
  assert.equal(protocol, 'velbrook.token.tok');
  assert.equal(JSON.parse((await client.next()).text).t, 'ready');
  client.send(Buffer.from('over tls'));
  assert.equal((await client.next()).data.toString(), 'over tls');
  await assert.rejects(dial(relay, 'h', { token: 'tok' }), /self[- ]signed|unable to (get|verify)/i);
  assert.equal((await dial(relay, 'h', { ca })).status, 401, 'refusals work over TLS too');
});

test('the log has one line per event and never a token', async (t) => {
  const secrets = ['dial-tok-7f3a', 'host-tok-91bc', 'named-tok-55de', 'control-tok-c0de'];
  const relay = await startRelay(t, {
    openHosts: false,
    hosts: { h: { hostToken: secrets[1], dialTokens: [secrets[0]] } },
  }, { args: ['--control-token', secrets[3]] });
  const host = await attachHost(relay, 'h', secrets[1]);
  host.send(JSON.stringify({ t: 'tokens', tokens: [secrets[2]] }));
  const ctl = { 'velbrook-control': secrets[3] };
  await until(async () => (await fetch(`${relay.httpUrl}/state`, { headers: ctl })).ok, 1000, 'control');
  const a = await pairedDial(relay, 'h', { token: secrets[0], hostToken: secrets[1], hostClient: host });
  const b = await pairedDial(relay, 'h', { protocols: [`velbrook.token.${secrets[2]}`], hostToken: secrets[1], hostClient: host });
  assert.equal((await dial(relay, 'h', { token: `${secrets[0]}x` })).status, 401);
  a.dialer.close();
  b.accept.close();
  await a.accept.next();
  await b.dialer.next();
  await until(() => relay.stderr.includes('host closed'), 2000, 'close lines');

  const lines = relay.stderr.trim().split('\n');
  for (const s of secrets) assert.ok(!relay.stderr.includes(s), `${s} must not reach the log`);
  assert.ok(!/authorization|sec-websocket-protocol|velbrook\.token/i.test(relay.stderr));
  assert.ok(lines.every((l) => l.startsWith('relay ')), 'one event per line');
  const ev = await (await fetch(`${relay.httpUrl}/events`, { headers: ctl })).json();
  assert.ok(ev.events.some((e) => e.event === 'dial' && e.conn === a.conn && e.auth === 'bearer'));
  for (const s of secrets) assert.ok(!JSON.stringify(ev).includes(s), `${s} must not be in the events`);
  for (const ev of ['host attached', 'host tokens', 'dial conn=', 'picked up', 'ready', 'dial refused', 'dialer closed', 'host closed']) {
    assert.ok(lines.some((l) => l.includes(ev)), `a line for ${ev}`);
  }
});

test('control needs the control token when one is set', async (t) => {
  const relay = await startRelay(t, {}, { args: ['--control-token', 'ctl'] });
  assert.equal((await relay.control({ op: 'state' })).status, 403);
  assert.equal((await relay.control({ op: 'state' }, { 'velbrook-control': 'ctL' })).status, 403);
  const ok = await relay.control({ op: 'state' }, { 'velbrook-control': 'ctl' });
  assert.deepEqual([ok.status, ok.body.conns], [200, []]);
});

test('bad control commands and bad configs are refused with a clear error', async (t) => {
  const relay = await startRelay(t, {});
  const cases = [
    [{ op: 'fly' }, /unknown op/],
    [{}, /"op"/],
    [{ op: 'set', config: { keepalive: { kind: 'smoke', everyMs: 1 } } }, /keepalive/],
    [{ op: 'set', config: { forwardDelayMs: -1 } }, /forwardDelayMs/],
    [{ op: 'set', config: { unknown: 1 } }, /unknown is not a setting/],
    [{ op: 'set', config: { dial: { ready: 'later' } } }, /dial.ready/],
    [{ op: 'set', config: { dial: { closeCode: 1005 } } }, /closeCode/],
    [{ op: 'set', config: { dial: { before: [{ binary: 'zz' }] } } }, /hex/],
    [{ op: 'set', config: { refuse: { status: 101 } } }, /status/],
    [{ op: 'host', host: 'x', config: { answer: 'maybe' } }, /answer/],
    [{ op: 'close', conn: '*', code: 999 }, /code/],
    [{ op: 'detach', host: 'nobody' }, /not attached/],
  ];
  for (const [cmd, why] of cases) {
    const r = await relay.control(cmd);
    assert.equal(r.status, 400, JSON.stringify(cmd));
    assert.match(r.body.error, why);
  }
  const notJson = await fetch(`${relay.httpUrl}/control`, { method: 'POST', body: '{' });
  assert.equal(notJson.status, 400);
  assert.equal((await fetch(`${relay.httpUrl}/nothing`)).status, 404);

  // A config file with a fault stops the start with its reason.
  const dir = tempDir(t);
  const file = path.join(dir, 'bad.json');
  fs.writeFileSync(file, JSON.stringify({ hosts: { h: { dialTokens: 7 } } }));
  const r = spawnSync(process.execPath, [RELAY, '--config', file], { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 2);
  assert.match(r.stderr, /dialTokens/);
  assert.equal(r.stdout, '');
  const u = spawnSync(process.execPath, [RELAY, '--listen', 'nowhere'], { encoding: 'utf8', timeout: 10000 });
  assert.equal(u.status, 2);
});

test('reset brings back the started config, detach drops a host', async (t) => {
  const relay = await startRelay(t, { openHosts: true, hosts: { h: { dialTokens: 'any' } } });
  await relay.control({ op: 'host', host: 'h', config: { dialTokens: 'any', movedTo: 'ws://127.0.0.1:1' } });
  assert.equal((await dial(relay, 'h')).headers['velbrook-relay'], 'ws://127.0.0.1:1');
  await relay.control({ op: 'reset' });
  const host = await attachHost(relay, 'h');
  const r = await pairedDial(relay, 'h', { hostClient: host });
  assert.ok(r.conn);
  assert.equal((await relay.control({ op: 'detach', host: 'h' })).status, 200);
  const ev = await host.next();
  assert.deepEqual([ev.type, ev.code, ev.reason], ['close', 1000, 'detached']);
  // A paired connection outlives the host's attach socket.
  r.dialer.send(Buffer.from('still here'));
  assert.equal((await r.accept.next()).data.toString(), 'still here');
});
