'use strict';
// The network lab under real traffic: the STUN responder on the relay host,
// probes and punches from the hosts behind the two NATs. Skipped where labs
// cannot be made (not root, no namespaces).

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const lab = require('../lab.js');

const STUN = path.join(__dirname, '..', '..', 'peers', 'stun', 'stun.js');
const TOOL = path.join(__dirname, '..', 'udp_tool.js');
const WSS = path.join(__dirname, '..', 'wss_tool.js');
const NODE = process.execPath;
const skip = lab.unavailable() || false;

function lines(child, want, ms = 10000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const got = child.stdoutText.split('\n').filter((l) => l.length > 0);
      if (got.length >= want) {
        cleanup();
        resolve(got);
      }
    };
    const onExit = () => { cleanup(); reject(new Error(`exited early: ${child.stderrText}`)); };
    const timer = setTimeout(() => { cleanup(); reject(new Error(`no output in ${ms} ms: ${child.stderrText}`)); }, ms);
    const cleanup = () => {
      clearTimeout(timer);
      child.stdout.removeListener('data', check);
      child.removeListener('exit', onExit);
    };
    child.stdout.on('data', check);
    child.once('exit', onExit);
    check();
  });
}

// A STUN responder on the relay host at port; resolves once it listens.
async function stunOn(t, l, port) {
  const child = l.spawn(t, 'relay', [NODE, STUN, '--listen', `${l.addr.relay}:${port}`]);
  const [first] = await lines(child, 1);
  assert.equal(first, `listening ${l.addr.relay}:${port}`);
  return child;
}

async function probe(l, host, targets) {
  const r = await l.run(host, [NODE, TOOL, 'stun', ...targets]);
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout.trim());
}

const portOf = (addr) => Number(addr.split(':')[1]);
const hostOf = (addr) => addr.split(':')[0];

test('the probe sees each host as its NAT router\'s public address', { skip }, async (t) => {
  const l = await lab.up(t);
  await stunOn(t, l, 3478);
  await stunOn(t, l, 3479);
  const targets = [`${l.addr.relay}:3478`, `${l.addr.relay}:3479`];
  for (const [host, router] of [['a', 'nat-a'], ['b', 'nat-b']]) {
    const got = await probe(l, host, targets);
    const [one, two] = got.answers.map((x) => x.mapped);
    assert.ok(one && two, `${host} got no answer: ${JSON.stringify(got)}`);
    assert.equal(hostOf(one), l.addr[router], `${host} should be seen as ${router}`);
    assert.notEqual(hostOf(one), l.addr[host]);
    // One socket keeps one public port, whatever server it talks to.
    assert.equal(one, two);
    // The router keeps the host's own port when it is free.
    assert.equal(portOf(one), portOf(got.local));
  }
});

test('a random-mapping NAT gives one socket a new port per destination', { skip }, async (t) => {
  const l = await lab.up(t, { natA: 'random', natB: 'eim' });
  await stunOn(t, l, 3478);
  await stunOn(t, l, 3479);
  const targets = [`${l.addr.relay}:3478`, `${l.addr.relay}:3479`];
  // fully-random ports can meet by chance (1 in ~60000); three sockets make
  // a false failure practically impossible.
  let differed = 0;
  for (let i = 0; i < 3; i++) {
    const got = await probe(l, 'a', targets);
    const [one, two] = got.answers.map((x) => x.mapped);
    assert.ok(one && two, JSON.stringify(got));
    assert.equal(hostOf(one), l.addr['nat-a']);
    assert.equal(hostOf(two), l.addr['nat-a']);
    if (one !== two) differed++;
  }
  assert.ok(differed >= 2, `the random NAT kept the port for ${3 - differed} of 3 sockets`);
  // The other router in the same lab still maps endpoint-independently.
  const b = await probe(l, 'b', targets);
  assert.equal(b.answers[0].mapped, b.answers[1].mapped);
});

// Both hosts learn their mapped address from the relay's STUN responder,
// swap them, and punch at once, as the direct path does.
async function punchBetween(t, l) {
  await stunOn(t, l, 3478);
  const token = crypto.randomBytes(16).toString('hex');
  const target = `${l.addr.relay}:3478`;
  const a = l.spawn(t, 'a', [NODE, TOOL, 'punch', target, token, '2000']);
  const b = l.spawn(t, 'b', [NODE, TOOL, 'punch', target, token, '2000']);
  const mappedA = JSON.parse((await lines(a, 1))[0]).mapped;
  const mappedB = JSON.parse((await lines(b, 1))[0]).mapped;
  assert.equal(hostOf(mappedA), l.addr['nat-a']);
  assert.equal(hostOf(mappedB), l.addr['nat-b']);
  a.stdin.end(`${mappedB}\n`);
  b.stdin.end(`${mappedA}\n`);
  const resultA = JSON.parse((await lines(a, 2))[1]);
  const resultB = JSON.parse((await lines(b, 2))[1]);
  return { mappedA, mappedB, resultA, resultB };
}

test('a hole punch between the hosts succeeds through endpoint-independent NATs', { skip }, async (t) => {
  const l = await lab.up(t);
  const { mappedA, mappedB, resultA, resultB } = await punchBetween(t, l);
  assert.ok(resultA.replies > 0, `a got no reply: ${JSON.stringify(resultA)}`);
  assert.ok(resultB.replies > 0, `b got no reply: ${JSON.stringify(resultB)}`);
  // Replies come from the address the peer's probe found.
  assert.deepEqual(resultA.from, [mappedB]);
  assert.deepEqual(resultB.from, [mappedA]);
});

test('a hole punch finds no path through random-mapping NATs', { skip }, async (t) => {
  const l = await lab.up(t, { natA: 'random', natB: 'random' });
  const { resultA, resultB } = await punchBetween(t, l);
  assert.equal(resultA.replies + resultA.probes, 0, JSON.stringify(resultA));
  assert.equal(resultB.replies + resultB.probes, 0, JSON.stringify(resultB));
});

test('nothing from behind a NAT reaches the other host unasked', { skip }, async (t) => {
  const l = await lab.up(t);
  // The hosts' private addresses are not routed on the public network, and
  // a router's public address takes no unsolicited datagram.
  for (const [host, to] of [['a', l.addr.b], ['a', l.addr['nat-b']], ['b', l.addr['nat-a']]]) {
    const got = await probe(l, host, [`${to}:3478`]);
    assert.equal(got.answers[0].mapped, null);
  }
  // Nothing of the lab is in the namespace the test runs in.
  const here = spawnSync('ip', ['-o', 'addr'], { encoding: 'utf8' }).stdout;
  for (const addr of [l.addr.relay, l.addr['nat-a'], l.addr['nat-b'], l.addr.a, l.addr.b]) {
    assert.ok(!here.includes(` ${addr}/`), `${addr} is on this machine's own interfaces`);
  }
});

test('the delay option slows the relay link both ways', { skip }, async (t) => {
  const l = await lab.up(t, { delay: 60 });
  await stunOn(t, l, 3478);
  const started = process.hrtime.bigint();
  const got = await probe(l, 'a', [`${l.addr.relay}:3478`]);
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  assert.equal(hostOf(got.answers[0].mapped), l.addr['nat-a']);
  // A lower bound only: the round trip crosses the delayed link twice.
  assert.ok(ms >= 120, `the probe took ${ms} ms, less than twice the delay`);
});

test('a host behind NAT reaches the wss relay, which delays every message', { skip }, async (t) => {
  const l = await lab.up(t);
  const relay = await l.startRelay(t, {
    config: { forwardDelayMs: 50, hosts: { h: { dialTokens: ['lab-tok'], answer: 'echo' } } },
  });
  assert.equal(relay.url, `wss://${l.addr.relay}:443`);
  const r = await l.run('a', [NODE, WSS, 'echo', `${relay.url}/v1/dial?host=h`, relay.caFile, 'lab-tok', '3']);
  assert.equal(r.code, 0, r.stderr);
  const got = JSON.parse(r.stdout.trim());
  assert.equal(got.protocol, 'velbrook.token.lab-tok');
  assert.equal(got.ready, 'ready');
  assert.equal(got.rtts.length, 3);
  // A lower bound only: each echo is held at least once.
  for (const ms of got.rtts) assert.ok(ms >= 50, `an echo took ${ms} ms`);
  // Only the lab's test CA vouches for the relay.
  const tls = await l.run('b', [NODE, WSS, 'echo', `${relay.url}/v1/dial?host=h`, '/etc/ssl/certs/ca-certificates.crt', 'lab-tok', '1']);
  assert.notEqual(tls.code, 0, 'a dialer without the test CA must be stopped');
});

test('a cut router stops UDP but not the relay; mend brings it back', { skip }, async (t) => {
  const l = await lab.up(t);
  await stunOn(t, l, 3478);
  const relay = await l.startRelay(t, { config: { hosts: { h: { dialTokens: ['tok'], answer: 'echo' } } } });
  const stun = [`${l.addr.relay}:3478`];
  const echo = ['echo', `${relay.url}/v1/dial?host=h`, relay.caFile, 'tok', '1'];
  l.cut('nat-a');
  assert.equal((await probe(l, 'a', stun)).answers[0].mapped, null, 'UDP went through a cut router');
  assert.equal(hostOf((await probe(l, 'b', stun)).answers[0].mapped), l.addr['nat-b'], 'the other router was cut too');
  const over = await l.run('a', [NODE, WSS, ...echo]);
  assert.equal(over.code, 0, `the relay should still work: ${over.stderr}`);
  l.cut('nat-a', 'all');
  const none = await l.run('a', [NODE, WSS, ...echo]);
  assert.notEqual(none.code, 0, 'TCP went through a router cut for everything');
  l.mend('nat-a');
  assert.equal(hostOf((await probe(l, 'a', stun)).answers[0].mapped), l.addr['nat-a']);
  l.loss('nat-a', 100);
  assert.equal((await probe(l, 'a', stun)).answers[0].mapped, null);
  l.loss('nat-a', 0);
  assert.equal(hostOf((await probe(l, 'a', stun)).answers[0].mapped), l.addr['nat-a']);
  for (const bad of [['loss', l.name, 'nat-a', '101'], ['cut', l.name, 'relay'], ['cut', l.name, 'nat-a', 'tcp']]) {
    assert.notEqual(lab.script(bad, { allowFail: true }).status, 0, bad.join(' '));
  }
});

test('down stops what runs in the lab and removes every namespace', { skip }, async (t) => {
  const l = await lab.up(t, { delay: 5 });
  const sleeper = l.spawn(null, 'b', ['sleep', '60']);
  const stun = l.spawn(null, 'relay', [NODE, STUN, '--listen', `${l.addr.relay}:3478`]);
  await lines(stun, 1);
  // Leave the children to the script: it stops them by the namespaces' pids.
  l.children.clear();
  lab.script(['down', l.name]);
  l.isDown = true;
  const [a, b] = await Promise.all([sleeper.exited, stun.exited]);
  assert.ok(a.signal || a.code !== null);
  assert.ok(b.signal || b.code !== null);
  assert.deepEqual(lab.namespacesOf(l.name), []);
  // A second down is harmless.
  assert.equal(lab.script(['down', l.name]).status, 0);
});

test('down removes a lab that was only half made', { skip }, () => {
  const name = lab.freshName('half');
  try {
    for (const h of ['pub', 'a']) assert.equal(spawnSync('ip', ['netns', 'add', `${name}-${h}`]).status, 0);
    assert.equal(spawnSync('ip', ['-n', `${name}-pub`, 'link', 'add', 'nat-a', 'type', 'veth', 'peer', 'name', 'eth0', 'netns', `${name}-a`]).status, 0);
    assert.equal(lab.script(['down', name]).status, 0);
    assert.deepEqual(lab.namespacesOf(name), []);
  } finally {
    for (const n of lab.namespacesOf(name)) spawnSync('ip', ['netns', 'delete', n]);
  }
});

test('a failing up removes what it had built', { skip }, (t) => {
  // Every tool the script needs but vde_switch, so "--delay" fails after
  // the namespaces, links and rules are in place.
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'velbrook-lab-bin-'));
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  for (const tool of ['bash', 'env', 'ip', 'nft', 'sysctl', 'ping', 'mkdir', 'rm', 'seq', 'sleep', 'sed', 'cat', 'basename', 'id', 'setsid', 'sh', 'printf']) {
    const where = spawnSync('bash', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).stdout.trim();
    if (where.startsWith('/')) fs.symlinkSync(where, path.join(bin, tool));
  }
  const name = lab.freshName('fail');
  t.after(() => lab.script(['down', name], { allowFail: true }));
  const r = spawnSync(lab.LAB, ['up', name, '--delay', '10'], { encoding: 'utf8', env: { ...process.env, PATH: bin }, timeout: 20000 });
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /vde_switch/);
  assert.deepEqual(lab.namespacesOf(name), []);
});

test('sweep removes the labs whose owner is gone and keeps the others', { skip }, (t) => {
  const gone = spawnSync('true');
  const orphan = `vbl${gone.pid}-${process.env.VELBROOK_LAB_TAG || 't'}-orphan`;
  const live = lab.freshName('live');
  t.after(() => {
    lab.script(['down', orphan], { allowFail: true });
    lab.script(['down', live], { allowFail: true });
  });
  lab.script(['up', orphan]);
  lab.script(['up', live]);
  const r = lab.script(['sweep']);
  assert.match(r.stderr, new RegExp(`removing ${orphan} `));
  assert.deepEqual(lab.namespacesOf(orphan), []);
  assert.equal(lab.namespacesOf(live).length, 6);
});

test('a second up of a name in use fails and leaves the first lab alone', { skip }, async (t) => {
  const l = await lab.up(t);
  const again = lab.script(['up', l.name], { allowFail: true });
  assert.notEqual(again.status, 0);
  assert.match(again.stderr, /exists already/);
  assert.equal(lab.namespacesOf(l.name).length, 6);
  await stunOn(t, l, 3478);
  assert.equal(hostOf((await probe(l, 'a', [`${l.addr.relay}:3478`])).answers[0].mapped), l.addr['nat-a']);
});

test('bad names and options are refused before anything is made', { skip }, () => {
  for (const args of [['up', '../x'], ['up', 'Upper'], ['up', 'vblx', '--nat-a', 'cone'], ['up', 'vblx', '--delay', '1;2'], ['exec', 'vblx', 'mars', '--', 'true']]) {
    const r = lab.script(args, { allowFail: true });
    assert.notEqual(r.status, 0, args.join(' '));
  }
  assert.deepEqual(lab.namespacesOf('vblx'), []);
});
