'use strict';
// Starts a stand-in peer as a child process, waits for its "listening" line
// and stops it by pid. Shared by the tests of the relay and the STUN
// responder; it has no dependencies of its own.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const START_TIMEOUT_MS = 10000;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velbrook-peer-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs `node script args...`; resolves once it printed `want` stdout lines
// (the first being "listening HOST:PORT"). The peer is stopped with SIGTERM
// by pid when the test ends, and killed if it does not go.
async function startPeer(t, script, args, { lines: want = 1 } = {}) {
  const proc = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const peer = { proc, pid: proc.pid, stdout: [], stderr: '', exited: null };
  peer.exit = new Promise((resolve) => proc.on('exit', (code, signal) => {
    peer.exited = { code, signal };
    resolve(peer.exited);
  }));
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { peer.stderr += d; });
  let partial = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${script} did not start: ${peer.stderr}`)), START_TIMEOUT_MS);
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (d) => {
      partial += d;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        peer.stdout.push(partial.slice(0, nl));
        partial = partial.slice(nl + 1);
      }
      if (peer.stdout.length >= want) {
        clearTimeout(timer);
        resolve();
      }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${script} exited with ${code} before it listened: ${peer.stderr}`));
    });
  });
  peer.stop = async () => {
    if (peer.exited) return peer.exited;
    process.kill(peer.pid, 'SIGTERM');
    const late = setTimeout(() => { if (!peer.exited) process.kill(peer.pid, 'SIGKILL'); }, 5000);
    const result = await peer.exit;
    clearTimeout(late);
    return result;
  };
  t.after(() => peer.stop());
  await ready;
  const m = /^listening (\[[^\]]+\]|[^:]+):(\d+)$/.exec(peer.stdout[0]);
  if (!m) throw new Error(`unexpected first line ${JSON.stringify(peer.stdout[0])}`);
  peer.host = m[1];
  peer.port = Number(m[2]);
  return peer;
}

// Resolves when `cond()` holds, polling every 10 ms, or rejects after `ms`.
async function until(cond, ms = 3000, what = 'condition') {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

module.exports = { startPeer, tempDir, until, sleep };
