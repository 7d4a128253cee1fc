#!/usr/bin/env node
'use strict';
// A relay that pairs a dialing device with a computer attached to it, for
// tests. Dialers come in at /v1/dial; computers attach at /v1/host and pick up
// each dial on /v1/accept (see PROTOCOL.md). Everything a test may want to
// break is scripted through the config file or POST /control on the same port.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');

const TOKEN_PROTOCOL = 'velbrook.token.';

const DEFAULTS = Object.freeze({
  openHosts: false,
  pickupTimeoutMs: 10000,
  keepalive: { kind: 'text', everyMs: 25000 },
  answerPings: true,
  forwardDelayMs: 0,
  peerClose: { code: 1008, reason: 'peer closed' },
  refuse: null,
  dial: {},
  hosts: {},
});

const DIAL_DEFAULTS = Object.freeze({
  readyDelayMs: 0,
  before: [],
  ready: 'send',
  readyText: null,
  closeCode: 1000,
  closeReason: 'host unreachable',
  preReadyPingMs: 0,
  connId: null,
  echoProtocol: true,
});

const KEEPALIVE_KINDS = ['text', 'ping', 'pong', 'none'];
const READY_KINDS = ['send', 'never', 'close', 'drop'];
const ANSWER_KINDS = ['attached', 'echo', 'none'];

// ---------------------------------------------------------------- logging

const events = [];
const MAX_EVENTS = 2000;

function show(value) {
  const s = String(value);
  return /^[\x21-\x7e]*$/.test(s) && s !== '' && !s.includes('"') ? s : JSON.stringify(s);
}

// One line per event on stderr. Callers never pass a token, a host token or
// a header value that could hold one.
function log(event, fields = {}) {
  const parts = Object.entries(fields)
    .filter(([, v]) => v !== undefined)
    .map(([k, v]) => `${k}=${show(v)}`);
  const line = `relay ${event}${parts.length ? ' ' + parts.join(' ') : ''}`;
  events.push({ at: Date.now(), event, ...fields });
  if (events.length > MAX_EVENTS) events.shift();
  process.stderr.write(line + '\n');
}

// ---------------------------------------------------------------- config

class ConfigError extends Error {}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function need(cond, what) {
  if (!cond) throw new ConfigError(what);
}

function checkCode(code, what) {
  need(code === null || (Number.isInteger(code) && code >= 1000 && code <= 4999 &&
    ![1004, 1005, 1006, 1015].includes(code)), `${what} must be a close code that can be sent`);
}

function checkRefuse(r, what) {
  if (r === null || r === undefined) return;
  need(isObject(r), `${what} must be an object`);
  need(Number.isInteger(r.status) && r.status >= 200 && r.status <= 599 && r.status !== 101,
    `${what}.status must be an HTTP status other than 101`);
  if (r.headers !== undefined) {
    need(Array.isArray(r.headers) && r.headers.every((h) => typeof h === 'string' && !/[\r\n]/.test(h)),
      `${what}.headers must be a list of header lines without CR or LF`);
  }
  if (r.times !== undefined) need(Number.isInteger(r.times) && r.times >= 0, `${what}.times must be a count`);
}

function checkMessages(list, what) {
  need(Array.isArray(list), `${what} must be a list`);
  for (const m of list) {
    need(isObject(m), `${what} entries must be objects`);
    const keys = Object.keys(m);
    need(keys.length === 1 && ['text', 'binary', 'ping', 'pong'].includes(keys[0]),
      `${what} entries hold one of text, binary (hex), ping or pong`);
    need(typeof m[keys[0]] === 'string', `${what} entry values are texts`);
    if (keys[0] === 'binary') need(/^([0-9a-fA-F]{2})*$/.test(m.binary), `${what} binary must be hex`);
  }
}

function checkDial(d, what) {
  if (d === undefined) return;
  need(isObject(d), `${what} must be an object`);
  for (const [k, v] of Object.entries(d)) {
    switch (k) {
      case 'readyDelayMs': case 'preReadyPingMs':
        need(Number.isInteger(v) && v >= 0, `${what}.${k} must be a number of ms`); break;
      case 'before': checkMessages(v, `${what}.before`); break;
      case 'ready': need(READY_KINDS.includes(v), `${what}.ready must be one of ${READY_KINDS.join(', ')}`); break;
      case 'readyText': need(v === null || typeof v === 'string', `${what}.readyText must be a text`); break;
      case 'closeCode': checkCode(v, `${what}.closeCode`); break;
      case 'closeReason':
        need(typeof v === 'string' && Buffer.byteLength(v) <= 123, `${what}.closeReason must be a short text`); break;
      case 'connId': need(v === null || typeof v === 'string', `${what}.connId must be a text`); break;
      case 'echoProtocol': need(typeof v === 'boolean', `${what}.echoProtocol must be true or false`); break;
      default: throw new ConfigError(`${what}.${k} is not a setting`);
    }
  }
}

function checkHost(h, what) {
  need(isObject(h), `${what} must be an object`);
  for (const [k, v] of Object.entries(h)) {
    switch (k) {
      case 'hostToken': need(typeof v === 'string' && v !== '', `${what}.hostToken must be a text`); break;
      case 'dialTokens':
        need(v === 'any' || (Array.isArray(v) && v.every((t) => typeof t === 'string')),
          `${what}.dialTokens must be "any" or a list of texts`); break;
      case 'answer': need(ANSWER_KINDS.includes(v), `${what}.answer must be one of ${ANSWER_KINDS.join(', ')}`); break;
      case 'movedTo': need(typeof v === 'string', `${what}.movedTo must be a text`); break;
      case 'relays': need(Array.isArray(v) && v.every((t) => typeof t === 'string'), `${what}.relays must be texts`); break;
      case 'refuse': checkRefuse(v, `${what}.refuse`); break;
      case 'dial': checkDial(v, `${what}.dial`); break;
      default: throw new ConfigError(`${what}.${k} is not a setting`);
    }
  }
}

// Checks a whole or partial top-level config; throws ConfigError.
function checkConfig(c) {
  need(isObject(c), 'the config must be a JSON object');
  for (const [k, v] of Object.entries(c)) {
    switch (k) {
      case 'openHosts': case 'answerPings': need(typeof v === 'boolean', `${k} must be true or false`); break;
      case 'pickupTimeoutMs': case 'forwardDelayMs':
        need(Number.isInteger(v) && v >= 0, `${k} must be a number of ms`); break;
      case 'keepalive':
        need(isObject(v) && KEEPALIVE_KINDS.includes(v.kind) && Number.isInteger(v.everyMs) && v.everyMs > 0,
          `keepalive must be {"kind": one of ${KEEPALIVE_KINDS.join(', ')}, "everyMs": n}`); break;
      case 'peerClose':
        need(isObject(v), 'peerClose must be an object'); checkCode(v.code, 'peerClose.code');
        need(typeof v.reason === 'string', 'peerClose.reason must be a text'); break;
      case 'refuse': checkRefuse(v, 'refuse'); break;
      case 'dial': checkDial(v, 'dial'); break;
      case 'hosts':
        need(isObject(v), 'hosts must be an object keyed by host id');
        for (const [id, h] of Object.entries(v)) checkHost(h, `hosts[${JSON.stringify(id)}]`);
        break;
      default: throw new ConfigError(`${k} is not a setting`);
    }
  }
}

function copy(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

// ---------------------------------------------------------------- arguments

function usage(msg) {
  process.stderr.write(`relay: ${msg}\n` +
    'usage: relay.js [--listen HOST:PORT] [--config FILE] [--cert FILE --key FILE] [--control-token TEXT]\n');
  process.exit(2);
}

function splitHostPort(text) {
  const m = /^\[([^\]]+)\]:(\d+)$/.exec(text) || /^([^:]+):(\d+)$/.exec(text);
  if (!m || Number(m[2]) > 65535) return null;
  return { host: m[1], port: Number(m[2]) };
}

function parseArgs(argv) {
  const opts = { listen: { host: '127.0.0.1', port: 0 }, config: null, cert: null, key: null, controlToken: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--listen': {
        const hp = splitHostPort(value());
        if (!hp) usage('--listen takes HOST:PORT');
        opts.listen = hp; break;
      }
      case '--config': opts.config = value(); break;
      case '--cert': opts.cert = value(); break;
      case '--key': opts.key = value(); break;
      case '--control-token': opts.controlToken = value(); break;
      default: usage(`unknown argument ${arg}`);
    }
  }
  if (!!opts.cert !== !!opts.key) usage('--cert and --key go together');
  return opts;
}

// ---------------------------------------------------------------- helpers

function randomId() {
  return crypto.randomBytes(8).toString('hex');
}

// Compares two secrets without an early exit on the first differing byte.
function sameSecret(a, b) {
  const ha = crypto.createHash('sha256').update(String(a)).digest();
  const hb = crypto.createHash('sha256').update(String(b)).digest();
  return crypto.timingSafeEqual(ha, hb);
}

function bearer(req) {
  const h = req.headers.authorization;
  if (typeof h !== 'string') return null;
  const m = /^bearer +(.*)$/i.exec(h);
  return m ? m[1] : null;
}

function offeredProtocols(req) {
  const h = req.headers['sec-websocket-protocol'];
  if (typeof h !== 'string') return [];
  return h.split(',').map((p) => p.trim()).filter((p) => p !== '');
}

// Parses "/path?query" into the path and the percent-decoded query values.
function parseTarget(url) {
  const q = url.indexOf('?');
  const path = q < 0 ? url : url.slice(0, q);
  const query = new Map();
  if (q >= 0) {
    for (const piece of url.slice(q + 1).split('&')) {
      if (piece === '') continue;
      const eq = piece.indexOf('=');
      const key = eq < 0 ? piece : piece.slice(0, eq);
      const raw = eq < 0 ? '' : piece.slice(eq + 1);
      let value;
      try {
        value = decodeURIComponent(raw);
      } catch {
        return { path, query, bad: `the ${key} value is not percent-encoded text` };
      }
      if (!query.has(key)) query.set(key, value);
    }
  }
  return { path, query, bad: null };
}

function isLoopback(address) {
  if (!address) return false;
  const a = address.startsWith('::ffff:') ? address.slice(7) : address;
  return a === '::1' || /^127\./.test(a);
}

// Writes a refused upgrade as raw bytes and drops the connection. Header
// lines go out byte for byte (latin1), so tests can send odd values.
function refuseUpgrade(socket, status, headerLines = [], body = '') {
  const reason = http.STATUS_CODES[status] || 'Unknown';
  const lines = [`HTTP/1.1 ${status} ${reason}`, ...headerLines,
    `Content-Length: ${Buffer.byteLength(body)}`, 'Connection: close', '', body];
  socket.end(Buffer.from(lines.join('\r\n'), 'latin1'));
  socket.on('error', () => {});
  setTimeout(() => socket.destroy(), 1000).unref();
}

// Messages towards one end, each sent no earlier than its due time and never
// ahead of one queued before it. Held until the end may receive.
class Pipe {
  constructor(relay) {
    this.relay = relay;
    this.queue = [];
    this.lastDue = 0;
    this.timer = null;
    this.sink = null;
  }

  push(item) {
    const due = Math.max(Date.now() + this.relay.config.forwardDelayMs, this.lastDue);
    this.lastDue = due;
    this.queue.push({ due, item });
    this.pump();
  }

  open(sink) {
    this.sink = sink;
    this.pump();
  }

  pump() {
    if (!this.sink || this.timer) return;
    while (this.queue.length) {
      const wait = this.queue[0].due - Date.now();
      if (wait > 0) {
        this.timer = setTimeout(() => { this.timer = null; this.pump(); }, wait);
        return;
      }
      this.sink(this.queue.shift().item);
      if (!this.sink) return;
    }
  }

  stop() {
    this.sink = null;
    this.queue = [];
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

function newStats() {
  return { binary: 0, bytes: 0, text: 0, pings: 0, pongs: 0 };
}

function sendOn(ws, kind, value) {
  if (!ws || ws.readyState !== ws.OPEN) return;
  switch (kind) {
    case 'text': ws.send(String(value ?? '')); break;
    case 'binary': ws.send(value, { binary: true }); break;
    case 'ping': ws.ping(value ?? ''); break;
    case 'pong': ws.pong(value ?? ''); break;
  }
}

// Closes with a code and reason, or with a bare close frame for code null.
function closeWs(ws, code, reason) {
  if (code === null) ws.close();
  else ws.close(code, reason);
}

// ---------------------------------------------------------------- the relay

class Relay {
  constructor(startConfig, controlToken) {
    this.startConfig = startConfig;
    this.controlToken = controlToken;
    this.config = null;
    this.hosts = new Map(); // host id -> { ws, tokens, pending:Set<conn>, spares:[ws] }
    this.conns = new Map(); // conn id -> Conn
    this.keepaliveTimer = null;
    this.wss = new WebSocketServer({
      noServer: true,
      autoPong: false,
      perMessageDeflate: false,
      maxPayload: 16 * 1024 * 1024,
      handleProtocols: (protocols, req) => req.velbrookProtocol || false,
    });
    this.reset();
  }

  reset() {
    this.config = { ...copy(DEFAULTS), ...copy(this.startConfig) };
    this.restartKeepalive();
  }

  apply(partial) {
    checkConfig(partial);
    for (const [k, v] of Object.entries(copy(partial))) this.config[k] = v;
    this.restartKeepalive();
  }

  hostConfig(id) {
    return Object.prototype.hasOwnProperty.call(this.config.hosts, id) ? this.config.hosts[id] : null;
  }

  dialScript(id) {
    const h = this.hostConfig(id);
    return { ...DIAL_DEFAULTS, ...this.config.dial, ...(h && h.dial) };
  }

  restartKeepalive() {
    if (this.keepaliveTimer) clearInterval(this.keepaliveTimer);
    const { kind, everyMs } = this.config.keepalive;
    this.keepaliveTimer = setInterval(() => {
      for (const conn of this.conns.values()) {
        if (conn.state !== 'paired' || kind === 'none') continue;
        sendOn(conn.dialer, kind, '');
        if (conn.hostWs) sendOn(conn.hostWs, kind, '');
      }
      for (const h of this.hosts.values()) sendOn(h.ws, 'ping', '');
    }, everyMs);
    this.keepaliveTimer.unref();
  }

  // Answers pings as configured and counts what arrives, for /state.
  watchControlFrames(ws, stats) {
    ws.on('ping', (data) => {
      stats.pings++;
      if (this.config.answerPings) ws.pong(data);
    });
    ws.on('pong', () => { stats.pongs++; });
    ws.on('error', () => {});
  }

  // ------------------------------------------------------------ HTTP

  onRequest(req, res) {
    const reply = (status, body) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body) + '\n');
    };
    const token = req.headers['velbrook-control'];
    if (this.controlToken !== null
      ? !(typeof token === 'string' && sameSecret(token, this.controlToken))
      : !isLoopback(req.socket.remoteAddress)) {
      log('control refused', { from: req.socket.remoteAddress });
      return reply(403, { error: 'control is not allowed from here' });
    }
    const { path } = parseTarget(req.url);
    if (req.method === 'GET' && path === '/state') return reply(200, this.state());
    if (req.method === 'GET' && path === '/events') return reply(200, { events });
    if (req.method !== 'POST' || path !== '/control') return reply(404, { error: 'no such endpoint' });
    let body = '';
    let size = 0;
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > 1 << 20) {
        reply(413, { error: 'the request is too large' });
        req.destroy();
      } else {
        body += chunk;
      }
    });
    req.on('end', () => {
      if (size > 1 << 20) return;
      let cmd;
      try {
        cmd = JSON.parse(body);
      } catch (e) {
        return reply(400, { error: `the request is not JSON: ${e.message}` });
      }
      try {
        reply(200, { ok: true, ...this.control(cmd) });
      } catch (e) {
        if (!(e instanceof ConfigError)) throw e;
        log('control rejected', { why: e.message });
        reply(400, { error: e.message });
      }
    });
  }

  control(cmd) {
    need(isObject(cmd) && typeof cmd.op === 'string', 'a command is an object with "op"');
    switch (cmd.op) {
      case 'set':
        need(isObject(cmd.config), 'set needs "config"');
        this.apply(cmd.config);
        log('control set', { keys: Object.keys(cmd.config).join(',') });
        return {};
      case 'host': {
        need(typeof cmd.host === 'string', 'host needs "host"');
        if (cmd.config === null) {
          delete this.config.hosts[cmd.host];
        } else {
          checkHost(cmd.config, 'config');
          this.config.hosts[cmd.host] = copy(cmd.config);
        }
        log('control host', { host: cmd.host });
        return {};
      }
      case 'reset':
        this.reset();
        log('control reset');
        return {};
      case 'state':
        return this.state();
      case 'close': {
        need(typeof cmd.conn === 'string', 'close needs "conn" (an id or "*")');
        const code = cmd.code === undefined ? 1008 : cmd.code;
        checkCode(code, 'code');
        const reason = cmd.reason === undefined ? '' : cmd.reason;
        need(typeof reason === 'string' && Buffer.byteLength(reason) <= 123, 'reason must be a short text');
        const side = cmd.side === undefined ? 'both' : cmd.side;
        need(['both', 'dialer', 'host'].includes(side), 'side must be both, dialer or host');
        const drop = cmd.drop === true;
        const targets = cmd.conn === '*' ? [...this.conns.values()] : [this.conns.get(cmd.conn)].filter(Boolean);
        need(targets.length > 0 || cmd.conn === '*', `no connection ${cmd.conn}`);
        for (const conn of targets) conn.shut({ code, reason, side, drop, why: 'control' });
        return { closed: targets.map((c) => c.id) };
      }
      case 'detach': {
        need(typeof cmd.host === 'string', 'detach needs "host"');
        const h = this.hosts.get(cmd.host);
        need(h, `host ${cmd.host} is not attached`);
        h.ws.close(1000, 'detached');
        return {};
      }
      default:
        throw new ConfigError(`unknown op ${cmd.op}`);
    }
  }

  state() {
    return {
      hosts: [...this.hosts.keys()],
      conns: [...this.conns.values()].map((c) => ({
        conn: c.id, host: c.host, state: c.state, auth: c.auth,
        fromDialer: c.fromDialer, fromHost: c.fromHost,
      })),
    };
  }

  // ------------------------------------------------------------ upgrades

  onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const target = parseTarget(req.url);
    switch (target.path) {
      case '/v1/dial': return this.onDial(req, socket, head, target);
      case '/v1/host': return this.onHost(req, socket, head, target);
      case '/v1/accept': return this.onAccept(req, socket, head, target);
      default:
        log('upgrade refused', { path: target.path, status: 400 });
        return refuseUpgrade(socket, 400);
    }
  }

  takeRefusal(holder) {
    const r = holder && holder.refuse;
    if (!r) return null;
    if (r.times !== undefined) {
      if (r.times <= 0) return null;
      r.times--;
    }
    return r;
  }

  refuse(socket, fields, status, lines) {
    log('dial refused', { ...fields, status });
    refuseUpgrade(socket, status, lines);
  }

  onDial(req, socket, head, target) {
    if (target.bad || !target.query.get('host')) {
      log('dial refused', { status: 400, why: target.bad || 'no host' });
      return refuseUpgrade(socket, 400);
    }
    const id = target.query.get('host');
    const fields = { host: id };
    const hostCfg = this.hostConfig(id);

    const scripted = this.takeRefusal(this.config) || this.takeRefusal(hostCfg);
    if (scripted) return this.refuse(socket, fields, scripted.status, scripted.headers || []);
    if (hostCfg && hostCfg.movedTo !== undefined) {
      return this.refuse(socket, { ...fields, why: 'moved' }, 404, [`velbrook-relay: ${hostCfg.movedTo}`]);
    }
    if (hostCfg && hostCfg.relays !== undefined) {
      return this.refuse(socket, { ...fields, why: 'unlocated' }, 404,
        ['velbrook-relay:', `velbrook-relays: ${hostCfg.relays.join(', ')}`]);
    }

    const attached = this.hosts.get(id);
    const answer = (hostCfg && hostCfg.answer) || 'attached';
    if (!hostCfg && !attached) return this.refuse(socket, { ...fields, why: 'unknown host' }, 404, []);

    // The token may come as "Authorization: Bearer" or as the subprotocol.
    const allowed = [];
    let any = false;
    if (hostCfg && hostCfg.dialTokens === 'any') any = true;
    else if (hostCfg && hostCfg.dialTokens) allowed.push(...hostCfg.dialTokens);
    if (attached) allowed.push(...attached.tokens);
    const fits = (t) => t !== null && allowed.some((a) => sameSecret(a, t));
    const protoToken = offeredProtocols(req).find((p) => p.startsWith(TOKEN_PROTOCOL));
    const fromProto = protoToken === undefined ? null : protoToken.slice(TOKEN_PROTOCOL.length);
    let auth;
    if (fits(bearer(req))) auth = 'bearer';
    else if (fits(fromProto)) auth = 'subprotocol';
    else if (any) auth = 'any';
    else return this.refuse(socket, { ...fields, why: 'credentials' }, 401, []);

    if (answer === 'attached' && !attached) return this.refuse(socket, { ...fields, why: 'offline' }, 404, []);

    const script = this.dialScript(id);
    req.velbrookProtocol = script.echoProtocol && protoToken !== undefined ? protoToken : null;
    const connId = script.connId !== null ? script.connId : randomId();
    if (this.conns.has(connId)) {
      return this.refuse(socket, { ...fields, why: 'connection id in use' }, 503, []);
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = new Conn(this, connId, id, ws, auth, script, answer);
      this.conns.set(connId, conn);
      conn.start();
    });
  }

  hostAllowed(req, id) {
    const hostCfg = this.hostConfig(id);
    const presented = bearer(req);
    if (hostCfg && hostCfg.hostToken !== undefined) return presented !== null && sameSecret(presented, hostCfg.hostToken);
    return this.config.openHosts;
  }

  onHost(req, socket, head, target) {
    const id = target.query.get('host');
    if (target.bad || !id) {
      log('host refused', { status: 400, why: target.bad || 'no host' });
      return refuseUpgrade(socket, 400);
    }
    if (!this.hostAllowed(req, id)) {
      log('host refused', { host: id, status: 401 });
      return refuseUpgrade(socket, 401);
    }
    req.velbrookProtocol = null;
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const old = this.hosts.get(id);
      if (old) old.ws.close(1000, 'replaced');
      const entry = { ws, tokens: [], pending: new Set(), spares: [], stats: newStats() };
      this.hosts.set(id, entry);
      this.watchControlFrames(ws, entry.stats);
      log('host attached', { host: id });
      ws.send(JSON.stringify({ t: 'attached', host: id }));
      ws.on('message', (data, isBinary) => this.onHostMessage(id, entry, data, isBinary));
      ws.on('close', (code) => {
        if (this.hosts.get(id) === entry) this.hosts.delete(id);
        log('host detached', { host: id, code });
        for (const conn of entry.pending) conn.unreachable('host unreachable', 'host left');
        entry.pending.clear();
        for (const spare of entry.spares.splice(0)) spare.close(1000, 'host left');
      });
    });
  }

  onHostMessage(id, entry, data, isBinary) {
    if (isBinary) return log('host message ignored', { host: id, why: 'binary' });
    const text = data.toString('utf8');
    if (text === '') return;
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return log('host message ignored', { host: id, why: 'not JSON' });
    }
    if (!isObject(msg)) return log('host message ignored', { host: id, why: 'not an object' });
    if (msg.t === 'tokens' && Array.isArray(msg.tokens) && msg.tokens.every((t) => typeof t === 'string')) {
      entry.tokens = msg.tokens;
      log('host tokens', { host: id, count: msg.tokens.length });
    } else if (msg.t === 'decline' && typeof msg.conn === 'string') {
      const conn = this.conns.get(msg.conn);
      if (!conn || conn.host !== id || conn.state !== 'announced') {
        return log('host message ignored', { host: id, why: 'no such waiting connection', conn: msg.conn });
      }
      const reason = typeof msg.reason === 'string' ? msg.reason : 'host unreachable';
      conn.unreachable(reason.slice(0, 123), 'declined');
    } else {
      log('host message ignored', { host: id, why: `unknown t ${JSON.stringify(msg.t)}` });
    }
  }

  onAccept(req, socket, head, target) {
    const connId = target.query.get('conn');
    if (!target.bad && connId === undefined && target.query.has('host')) return this.onSpare(req, socket, head, target);
    if (target.bad || connId === undefined) {
      log('accept refused', { status: 400, why: target.bad || 'no conn' });
      return refuseUpgrade(socket, 400);
    }
    const conn = this.conns.get(connId);
    if (!conn || conn.answer !== 'attached') {
      log('accept refused', { conn: connId, status: 404 });
      return refuseUpgrade(socket, 404);
    }
    if (!this.hostAllowed(req, conn.host)) {
      log('accept refused', { conn: connId, status: 401 });
      return refuseUpgrade(socket, 401);
    }
    if (conn.state !== 'announced') {
      log('accept refused', { conn: connId, status: 409, state: conn.state });
      return refuseUpgrade(socket, 409);
    }
    req.velbrookProtocol = null;
    conn.state = 'accepting';
    this.wss.handleUpgrade(req, socket, head, (ws) => conn.pickedUp(ws));
  }

  // A pick-up socket the host opens ahead of any dial: the next dial for the
  // host goes to it without a dial announcement.
  onSpare(req, socket, head, target) {
    const id = target.query.get('host');
    if (!id) {
      log('spare refused', { status: 400, why: 'no host' });
      return refuseUpgrade(socket, 400);
    }
    if (!this.hostAllowed(req, id)) {
      log('spare refused', { host: id, status: 401 });
      return refuseUpgrade(socket, 401);
    }
    if (!this.hosts.has(id)) {
      log('spare refused', { host: id, status: 404, why: 'not attached' });
      return refuseUpgrade(socket, 404);
    }
    req.velbrookProtocol = null;
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const entry = this.hosts.get(id);
      if (!entry) return ws.close(1000, 'host left');
      const onPing = (data) => { if (this.config.answerPings) ws.pong(data); };
      const onMessage = () => log('spare message ignored', { host: id });
      const onClose = () => {
        const at = entry.spares.indexOf(ws);
        if (at >= 0) entry.spares.splice(at, 1);
      };
      ws.velbrookSpare = () => {
        ws.off('ping', onPing);
        ws.off('message', onMessage);
        ws.off('close', onClose);
      };
      ws.on('ping', onPing);
      ws.on('message', onMessage);
      ws.on('close', onClose);
      ws.on('error', () => {});
      entry.spares.push(ws);
      log('spare opened', { host: id, spares: entry.spares.length });
    });
  }

  // Takes the oldest open spare pick-up socket of an attached host, if any.
  takeSpare(entry) {
    while (entry.spares.length) {
      const ws = entry.spares.shift();
      if (ws.readyState !== ws.OPEN) continue;
      ws.velbrookSpare();
      return ws;
    }
    return null;
  }
}

// One dial: its dialer socket, later the host's accept socket, and the two
// pipes between them.
class Conn {
  constructor(relay, id, host, dialer, auth, script, answer) {
    this.relay = relay;
    this.id = id;
    this.host = host;
    this.dialer = dialer;
    this.auth = auth;
    this.script = script;
    this.answer = answer;
    this.state = 'dialed';
    this.hostWs = null;
    this.fromDialer = newStats();
    this.fromHost = newStats();
    this.toHost = new Pipe(relay);
    this.toDialer = new Pipe(relay);
    this.timers = new Set();
    this.pingTimer = null;
  }

  log(event, fields = {}) {
    log(event, { conn: this.id, host: this.host, ...fields });
  }

  later(ms, fn) {
    const t = setTimeout(() => { this.timers.delete(t); fn(); }, ms);
    this.timers.add(t);
  }

  start() {
    const relay = this.relay;
    this.log('dial', { auth: this.auth });
    relay.watchControlFrames(this.dialer, this.fromDialer);
    this.dialer.on('message', (data, isBinary) => this.onMessage('dialer', data, isBinary));
    this.dialer.on('close', (code) => this.ended('dialer', code));
    if (this.script.preReadyPingMs > 0) {
      this.pingTimer = setInterval(() => sendOn(this.dialer, 'ping', ''), this.script.preReadyPingMs);
    }
    const { ready } = this.script;
    if (ready !== 'send') {
      this.later(this.script.readyDelayMs, () => this.scriptedEnd(ready));
      return;
    }
    if (this.answer === 'echo') {
      this.pickedUp(null);
      return;
    }
    this.later(relay.config.pickupTimeoutMs, () => {
      if (this.state === 'dialed' || this.state === 'announced') this.unreachable('host did not answer', 'no pickup');
    });
    if (this.answer === 'attached') {
      const h = relay.hosts.get(this.host);
      if (!h) return this.unreachable('host unreachable', 'host left');
      const spare = relay.takeSpare(h);
      if (spare) {
        this.state = 'accepting';
        this.pickedUp(spare);
        return;
      }
      h.pending.add(this);
      this.state = 'announced';
      h.ws.send(JSON.stringify({ t: 'dial', conn: this.id }));
    }
  }

  sendBefore() {
    for (const m of this.script.before) {
      const [kind] = Object.keys(m);
      sendOn(this.dialer, kind, kind === 'binary' ? Buffer.from(m.binary, 'hex') : m[kind]);
    }
  }

  scriptedEnd(ready) {
    if (this.state === 'closed') return;
    this.sendBefore();
    if (ready === 'never') return this.log('ready withheld');
    if (ready === 'drop') {
      this.log('dropped before ready');
      return this.finish(() => this.dialer.terminate());
    }
    const { closeCode, closeReason } = this.script;
    this.log('closed before ready', { code: closeCode, reason: closeReason });
    this.finish(() => closeWs(this.dialer, closeCode, closeReason));
  }

  // The host's accept socket arrived (null: the relay answers as an echo host).
  pickedUp(ws) {
    if (this.state === 'closed') {
      if (ws) closeWs(ws, this.relay.config.peerClose.code, 'dialer left');
      return;
    }
    this.leavePending();
    this.state = 'picked';
    this.hostWs = ws;
    if (ws) {
      this.relay.watchControlFrames(ws, this.fromHost);
      ws.on('message', (data, isBinary) => this.onMessage('host', data, isBinary));
      ws.on('close', (code) => this.ended('host', code));
      ws.send(JSON.stringify({ t: 'ready', conn: this.id }));
      this.toHost.open((item) => this.deliver(ws, item));
    } else {
      this.toHost.open((item) => { if (item.data) this.toDialer.push(item); });
    }
    this.log('picked up', { by: ws ? 'host' : 'echo' });
    const tellDialer = () => {
      if (this.state === 'closed') return;
      this.sendBefore();
      this.stopPreReadyPings();
      const text = this.script.readyText !== null ? this.script.readyText : JSON.stringify({ t: 'ready', conn: this.id });
      sendOn(this.dialer, 'text', text);
      this.state = 'paired';
      this.log('ready');
      this.toDialer.open((item) => this.deliver(this.dialer, item));
    };
    // Without a scripted delay the dialer hears at once, not a timer tick later.
    if (this.script.readyDelayMs > 0) this.later(this.script.readyDelayMs, tellDialer);
    else tellDialer();
  }

  deliver(ws, item) {
    if (item.data) return sendOn(ws, 'binary', item.data);
    // A close queued behind the messages that came before it.
    this.finish(() => closeWs(ws, item.close.code, item.close.reason));
  }

  onMessage(from, data, isBinary) {
    const stats = from === 'dialer' ? this.fromDialer : this.fromHost;
    if (!isBinary) {
      stats.text++;
      return;
    }
    stats.binary++;
    stats.bytes += data.length;
    (from === 'dialer' ? this.toHost : this.toDialer).push({ data });
  }

  // One end closed or went away: the other end is closed with the relay's
  // peer-close code, after what was already on its way to it.
  ended(from, code) {
    if (this.state === 'closed') return;
    this.log(`${from} closed`, { code });
    const { peerClose } = this.relay.config;
    if (from === 'dialer' && this.state !== 'picked' && this.state !== 'paired') {
      // Not picked up yet: the host hears that the dial is gone.
      this.notifyHost('cancel');
      return this.finish(() => {});
    }
    if (from === 'dialer' && !this.hostWs) return this.finish(() => {}); // echo host
    const other = from === 'dialer' ? this.toHost : this.toDialer;
    if (!other.sink) {
      // The dialer has not had its ready notice yet: nothing to keep in order.
      return this.finish(() => closeWs(this.dialer, peerClose.code, peerClose.reason));
    }
    other.push({ close: peerClose });
  }

  notifyHost(t) {
    const h = this.relay.hosts.get(this.host);
    if (h && h.pending.has(this)) sendOn(h.ws, 'text', JSON.stringify({ t, conn: this.id }));
    this.leavePending();
  }

  leavePending() {
    const h = this.relay.hosts.get(this.host);
    if (h) h.pending.delete(this);
  }

  // The dial cannot be picked up: closes the dialer with the reason.
  unreachable(reason, why) {
    if (this.state === 'closed') return;
    this.notifyHost('cancel');
    this.log('unreachable', { why, reason });
    this.finish(() => this.dialer.close(1000, reason));
  }

  shut({ code, reason, side, drop, why }) {
    if (this.state === 'closed') return;
    this.log('shut', { code, reason, side, drop, why });
    this.notifyHost('cancel');
    this.finish(() => {
      for (const ws of side === 'both' ? [this.dialer, this.hostWs] : side === 'dialer' ? [this.dialer] : [this.hostWs]) {
        if (!ws) continue;
        if (drop) ws.terminate();
        else closeWs(ws, code, reason);
      }
    });
  }

  stopPreReadyPings() {
    if (this.pingTimer) clearInterval(this.pingTimer);
    this.pingTimer = null;
  }

  finish(act) {
    if (this.state === 'closed') return;
    this.state = 'closed';
    this.stopPreReadyPings();
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.toHost.stop();
    this.toDialer.stop();
    this.relay.conns.delete(this.id);
    act();
    // Whichever end is still open is closed too, once the closing frame went.
    const { peerClose } = this.relay.config;
    for (const ws of [this.dialer, this.hostWs]) {
      if (ws && ws.readyState === ws.OPEN) closeWs(ws, peerClose.code, peerClose.reason);
    }
  }
}

// ---------------------------------------------------------------- main

function main() {
  const opts = parseArgs(process.argv.slice(2));
  let startConfig = {};
  if (opts.config) {
    try {
      startConfig = JSON.parse(fs.readFileSync(opts.config, 'utf8'));
      checkConfig(startConfig);
    } catch (e) {
      process.stderr.write(`relay: ${opts.config}: ${e.message}\n`);
      process.exit(2);
    }
  }
  const relay = new Relay(startConfig, opts.controlToken);
  let server;
  try {
    server = opts.cert
      ? https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) })
      : http.createServer();
  } catch (e) {
    process.stderr.write(`relay: cannot load the certificate: ${e.message}\n`);
    process.exit(2);
  }
  server.on('request', (req, res) => relay.onRequest(req, res));
  server.on('upgrade', (req, socket, head) => relay.onUpgrade(req, socket, head));
  server.on('tlsClientError', (err) => log('tls failed', { why: err.code || err.message }));
  server.on('error', (e) => {
    process.stderr.write(`relay: cannot listen: ${e.message}\n`);
    process.exit(1);
  });
  server.listen(opts.listen.port, opts.listen.host, () => {
    const { address, port, family } = server.address();
    const shown = family === 'IPv6' ? `[${address}]` : address;
    process.stdout.write(`listening ${shown}:${port}\n`);
    log('listening', { address: `${shown}:${port}`, tls: opts.cert ? 'yes' : 'no' });
  });
  const stop = (signal) => {
    log('stopping', { signal });
    for (const c of relay.wss.clients) c.terminate();
    process.exit(0);
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
}

main();
