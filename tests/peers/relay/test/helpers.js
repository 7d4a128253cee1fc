'use strict';
// Test side of the relay: starts it, dials it, attaches hosts and reads what
// arrives, with real WebSocket clients.

const fs = require('node:fs');
const path = require('node:path');
const WebSocket = require('ws');
const { startPeer, tempDir, until, sleep } = require('../../testlib/peer.js');

const RELAY = path.join(__dirname, '..', 'relay.js');
const WAIT_MS = 3000;

async function startRelay(t, config = {}, { args = [], listen = '127.0.0.1:0', scheme = 'ws' } = {}) {
  const dir = tempDir(t);
  const file = path.join(dir, 'relay.json');
  fs.writeFileSync(file, JSON.stringify(config));
  const peer = await startPeer(t, RELAY, ['--listen', listen, '--config', file, ...args]);
  const http = scheme === 'wss' ? 'https' : 'http';
  peer.url = `${scheme}://${peer.host}:${peer.port}`;
  peer.httpUrl = `${http}://${peer.host}:${peer.port}`;
  peer.control = async (cmd, headers = {}) => {
    const res = await fetch(`${peer.httpUrl}/control`, {
      method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(cmd),
    });
    return { status: res.status, body: await res.json() };
  };
  peer.state = async () => (await (await fetch(`${peer.httpUrl}/state`)).json());
  return peer;
}

// A WebSocket whose every event is queued, so a test reads them in order.
class Client {
  constructor(ws) {
    this.ws = ws;
    this.events = [];
    this.waiters = [];
    ws.on('message', (data, isBinary) => this.push(isBinary ? { type: 'binary', data } : { type: 'text', text: data.toString('utf8') }));
    ws.on('ping', (data) => this.push({ type: 'ping', data }));
    ws.on('pong', (data) => this.push({ type: 'pong', data }));
    ws.on('close', (code, reason) => this.push({ type: 'close', code, reason: reason.toString('utf8') }));
    ws.on('error', (err) => this.push({ type: 'error', err }));
  }

  push(ev) {
    ev.at = Date.now();
    this.events.push(ev);
    const w = this.waiters.shift();
    if (w) w();
  }

  // The next event whose type is not in `skip`; rejects after `ms`.
  async next({ skip = ['ping', 'pong'], ms = WAIT_MS } = {}) {
    const end = Date.now() + ms;
    for (;;) {
      while (this.events.length) {
        const ev = this.events.shift();
        if (!skip.includes(ev.type)) return ev;
      }
      const left = end - Date.now();
      if (left <= 0) throw new Error('no event in time');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
  }

  // Asserts that nothing but the skipped kinds arrives within `ms`.
  async quiet(ms, skip = ['ping', 'pong']) {
    try {
      const ev = await this.next({ skip, ms });
      throw new Error(`expected quiet, got ${ev.type} ${ev.text ?? ev.code ?? ''}`);
    } catch (e) {
      if (e.message !== 'no event in time') throw e;
    }
  }

  send(data) { this.ws.send(data); }

  close(code, reason) { this.ws.close(code, reason); }
}

// Opens a WebSocket. Resolves { client, protocol } once open, or
// { status, headers, rawHeaders } when the upgrade is refused.
function open(url, { token, protocols, headers = {}, ca } = {}) {
  return new Promise((resolve, reject) => {
    const h = { ...headers };
    if (token !== undefined) h.Authorization = `Bearer ${token}`;
    const ws = new WebSocket(url, protocols || [], { headers: h, ca, perMessageDeflate: false, handshakeTimeout: WAIT_MS });
    const client = new Client(ws);
    ws.on('unexpected-response', (req, res) => {
      res.resume();
      req.destroy();
      resolve({ status: res.statusCode, headers: res.headers, rawHeaders: res.rawHeaders });
    });
    ws.once('open', () => resolve({ client, protocol: ws.protocol }));
    ws.once('error', (err) => reject(err));
  });
}

function dialUrl(relay, host) {
  return `${relay.url}/v1/dial?host=${encodeURIComponent(host)}`;
}

async function dial(relay, host, opts) {
  return open(dialUrl(relay, host), opts);
}

// Attaches a host and reads its "attached" message.
async function attachHost(relay, host, token) {
  const r = await open(`${relay.url}/v1/host?host=${encodeURIComponent(host)}`, { token });
  if (!r.client) throw new Error(`host attach refused with ${r.status}`);
  const first = await r.client.next();
  if (first.type !== 'text' || JSON.parse(first.text).t !== 'attached') throw new Error(`odd first host message ${first.text}`);
  return r.client;
}

// Reads the host's next dial announcement and picks it up; answers the
// accept socket after its ready message.
async function pickUp(relay, hostClient, token) {
  const ev = await hostClient.next();
  const msg = JSON.parse(ev.text);
  if (msg.t !== 'dial') throw new Error(`expected a dial, got ${ev.text}`);
  const r = await open(`${relay.url}/v1/accept?conn=${encodeURIComponent(msg.conn)}`, { token });
  if (!r.client) throw new Error(`accept refused with ${r.status}`);
  const ready = await r.client.next();
  const readyMsg = JSON.parse(ready.text);
  if (readyMsg.t !== 'ready' || readyMsg.conn !== msg.conn) throw new Error(`odd host ready ${ready.text}`);
  return { conn: msg.conn, accept: r.client };
}

// A dial that the attached host picks up: resolves both ends once the dialer
// has its ready notice.
async function pairedDial(relay, host, { token, hostToken, protocols, hostClient } = {}) {
  hostClient = hostClient || await attachHost(relay, host, hostToken);
  const dialing = dial(relay, host, { token, protocols });
  const picked = await pickUp(relay, hostClient, hostToken);
  const d = await dialing;
  if (!d.client) throw new Error(`dial refused with ${d.status}`);
  const ready = await d.client.next();
  const msg = JSON.parse(ready.text);
  if (msg.t !== 'ready' || msg.conn !== picked.conn) throw new Error(`odd ready ${ready.text}`);
  return { dialer: d.client, protocol: d.protocol, accept: picked.accept, conn: picked.conn, host: hostClient };
}

module.exports = { startRelay, open, dial, dialUrl, attachHost, pickUp, pairedDial, Client, until, sleep, tempDir, WAIT_MS };
