'use strict';
// The network lab for Node tests: brings a lab up for one test and removes
// it when the test ends, runs processes in its hosts and stops them by pid.
// A wrapper around the `lab` script beside this file.
//
//   const lab = require('../lab.js');
//   const why = lab.unavailable();          // null, or why labs cannot be made
//   test('…', { skip: why || false }, async (t) => {
//     const l = await lab.up(t, { natA: 'eim', natB: 'random' });
//     const p = l.spawn(t, 'relay', ['node', 'stun.js', '--listen', `${l.addr.relay}:3478`]);
//     const { stdout } = await l.run('a', ['node', 'udp_tool.js', 'stun', …]);
//   });

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const LAB = path.join(__dirname, 'lab');
const RELAY = path.join(__dirname, '..', 'peers', 'relay', 'relay.js');
const START_TIMEOUT_MS = 10000;
const RUN_TIMEOUT_MS = 20000;
const HOSTS = ['pub', 'relay', 'nat-a', 'nat-b', 'a', 'b'];

let unavailableWhy;

// Null when this machine can make labs (root, namespaces, veth, nftables
// NAT); otherwise the reason, for a test's skip.
function unavailable() {
  if (unavailableWhy !== undefined) return unavailableWhy;
  if (typeof process.getuid === 'function' && process.getuid() !== 0) {
    unavailableWhy = 'the network lab needs root';
    return unavailableWhy;
  }
  const r = spawnSync(LAB, ['check'], { encoding: 'utf8', timeout: RUN_TIMEOUT_MS });
  unavailableWhy = r.status === 0 ? null : `no network lab here: ${(r.stderr || '').trim() || `exit ${r.status}`}`;
  return unavailableWhy;
}

function script(args, { allowFail = false } = {}) {
  const r = spawnSync(LAB, args, { encoding: 'utf8', timeout: RUN_TIMEOUT_MS });
  if (!allowFail && r.status !== 0) {
    throw new Error(`lab ${args.join(' ')} failed (${r.status ?? r.signal}): ${r.stderr}`);
  }
  return r;
}

function parseInfo(text) {
  const addr = {};
  for (const line of text.split('\n')) {
    const m = /^([a-z-]+)=(.*)$/.exec(line);
    if (m) addr[m[1]] = m[2];
  }
  return addr;
}

// Stops a child by pid: SIGTERM, then SIGKILL if it has not gone in 3 s.
async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  try { process.kill(child.pid, 'SIGTERM'); } catch { return; }
  const late = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, 3000);
  await gone;
  clearTimeout(late);
}

class Lab {
  constructor(name, addr, options) {
    this.name = name;
    this.addr = addr;
    this.options = options;
    this.children = new Set();
    this.isDown = false;
  }

  ns(host) {
    if (!HOSTS.includes(host)) throw new Error(`unknown lab host ${host}`);
    return `${this.name}-${host}`;
  }

  // Starts argv in host's namespace. The child's pid is the command's own
  // (the script and `ip netns exec` exec into it). Stopped when the test ends,
  // and by down() in any case.
  spawn(t, host, argv, options = {}) {
    this.ns(host);
    const child = spawn(LAB, ['exec', this.name, host, '--', ...argv], { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    child.stdoutText = '';
    child.stderrText = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { child.stdoutText += d; });
    child.stderr.on('data', (d) => { child.stderrText += d; });
    child.exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
    this.children.add(child);
    child.once('exit', () => this.children.delete(child));
    if (t) t.after(() => stopChild(child));
    return child;
  }

  // Runs argv in host's namespace to its end (bounded) and gives its output.
  async run(host, argv, { input, timeoutMs = RUN_TIMEOUT_MS } = {}) {
    const child = this.spawn(null, host, argv);
    if (input !== undefined) child.stdin.end(input);
    else child.stdin.end();
    const timer = setTimeout(() => stopChild(child), timeoutMs);
    const { code, signal } = await child.exited;
    clearTimeout(timer);
    return { code, signal, stdout: child.stdoutText, stderr: child.stderrText };
  }

  // Starts the test relay on the relay host with TLS from a fresh test CA:
  // wss://RELAY:port. config is the relay's settings (forwardDelayMs for a
  // slow relayed path); controlToken opens its control endpoint to the lab's
  // hosts (without one it answers only its own loopback). Resolves once it
  // listens: { child, url, caFile, ca, dir }.
  async startRelay(t, { config = {}, port = 443, controlToken } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velbrook-lab-relay-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    script(['pki', dir]);
    const file = path.join(dir, 'relay.json');
    fs.writeFileSync(file, JSON.stringify(config));
    const args = ['node', RELAY, '--listen', `${this.addr.relay}:${port}`, '--config', file,
      '--cert', path.join(dir, 'relay.pem'), '--key', path.join(dir, 'relay.key')];
    if (controlToken) args.push('--control-token', controlToken);
    const child = this.spawn(t, 'relay', args);
    await waitForLine(child, /^listening /, START_TIMEOUT_MS);
    const caFile = path.join(dir, 'ca.pem');
    return { child, url: `wss://${this.addr.relay}:${port}`, caFile, ca: fs.readFileSync(caFile), dir };
  }

  // Network faults on a router ('nat-a' or 'nat-b'): cut stops forwarding
  // UDP ('udp', the default; TCP and so the relay still work) or everything
  // ('all'); loss drops that percentage of forwarded UDP; mend undoes both.
  cut(router, what = 'udp') { script(['cut', this.name, router, what]); }
  loss(router, percent) { script(['loss', this.name, router, String(percent)]); }
  mend(router) { script(['mend', this.name, router]); }

  async down() {
    if (this.isDown) return;
    this.isDown = true;
    await Promise.all([...this.children].map(stopChild));
    script(['down', this.name]);
  }
}

// Resolves with the first stdout line of child that matches re.
function waitForLine(child, re, ms = START_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const line = child.stdoutText.split('\n').find((l) => re.test(l));
      if (line !== undefined) { cleanup(); resolve(line); }
    };
    const onExit = () => { cleanup(); reject(new Error(`exited before ${re}: ${child.stderrText}`)); };
    const timer = setTimeout(() => { cleanup(); reject(new Error(`no ${re} in ${ms} ms: ${child.stderrText}`)); }, ms);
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

let counter = 0;

// Lab names: "vbl", this process's pid (so that `lab sweep` can tell a lab
// whose owner died), a tag a test run may set to find its own labs, a count.
function freshName(what = String(counter++)) {
  const tag = process.env.VELBROOK_LAB_TAG;
  const part = tag && /^[a-z0-9]{1,8}$/.test(tag) ? `${tag}-` : '';
  return `vbl${process.pid}-${part}${what}`;
}

// Brings a fresh lab up for test t; it goes down when t ends.
// options: natA, natB ('eim' | 'random'), delay (ms or 'ms+jitter').
async function up(t, options = {}) {
  const name = freshName();
  const args = ['up', name];
  if (options.natA) args.push('--nat-a', options.natA);
  if (options.natB) args.push('--nat-b', options.natB);
  if (options.delay !== undefined) args.push('--delay', String(options.delay));
  const r = script(args);
  const l = new Lab(name, parseInfo(r.stdout), options);
  t.after(() => l.down());
  return l;
}

// The lab's namespaces that exist now, for checks that nothing is left.
function namespacesOf(name) {
  const r = spawnSync('ip', ['netns', 'list'], { encoding: 'utf8' });
  return r.stdout.split('\n').map((l) => l.split(' ')[0]).filter((n) => n.startsWith(`${name}-`));
}

module.exports = { unavailable, up, script, namespacesOf, stopChild, freshName, waitForLine, HOSTS, LAB };
