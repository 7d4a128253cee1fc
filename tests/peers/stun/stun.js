#!/usr/bin/env node
'use strict';
// A STUN-style responder for tests of the NAT probe: it answers Binding
// Requests with the address it saw them come from, and can be told to stay
// silent, answer late, answer from another socket or send damaged answers.

const dgram = require('node:dgram');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');

const COOKIE = Buffer.from([0x21, 0x12, 0xa4, 0x42]);
const BINDING_REQUEST = 0x0001;
const BINDING_SUCCESS = 0x0101;
const XOR_MAPPED_ADDRESS = 0x0020;
const MAPPED_ADDRESS = 0x0001;
const SOFTWARE = 0x8022;

const GARBLES = [
  'type', // bytes 0-1 are not a success response
  'txid', // one byte of the transaction id differs
  'cookie', // wrong magic cookie, right transaction id
  'short', // a bare 20-byte header
  'overlong', // the first attribute claims more bytes than the datagram holds
  'ipv6-only', // only an XOR-MAPPED-ADDRESS of length 20
  'ipv6-first', // one of length 20, then the IPv4 one of length 8
  'software-first', // an odd-length SOFTWARE attribute (padded) before the mapping
  'plain-mapped', // MAPPED-ADDRESS only, not XOR-ed
];

const DEFAULTS = Object.freeze({
  mode: 'answer',
  delayMs: 0,
  from: 'same',
  garble: null,
  mapped: null,
  dropFirst: 0,
  strict: true,
});

const MAX_LOG = 5000;

function log(event, fields = {}) {
  const parts = Object.entries(fields).filter(([, v]) => v !== undefined).map(([k, v]) => `${k}=${v}`);
  process.stderr.write(`stun ${event}${parts.length ? ' ' + parts.join(' ') : ''}\n`);
}

class ConfigError extends Error {}

function need(cond, what) {
  if (!cond) throw new ConfigError(what);
}

function splitHostPort(text) {
  const m = /^\[([^\]]+)\]:(\d+)$/.exec(text) || /^([^:]+):(\d+)$/.exec(text);
  if (!m || Number(m[2]) > 65535 || net.isIP(m[1]) === 0) return null;
  return { host: m[1], port: Number(m[2]) };
}

function showAddr(host, port) {
  return net.isIPv6(host) ? `[${host}]:${port}` : `${host}:${port}`;
}

function checkConfig(c) {
  need(c !== null && typeof c === 'object' && !Array.isArray(c), 'the config must be a JSON object');
  for (const [k, v] of Object.entries(c)) {
    switch (k) {
      case 'mode': need(v === 'answer' || v === 'silent', 'mode must be answer or silent'); break;
      case 'delayMs': case 'dropFirst': need(Number.isInteger(v) && v >= 0, `${k} must be a count`); break;
      case 'from': need(v === 'same' || v === 'alt', 'from must be same or alt'); break;
      case 'garble': need(v === null || GARBLES.includes(v), `garble must be null or one of ${GARBLES.join(', ')}`); break;
      case 'mapped': {
        const hp = v === null ? null : splitHostPort(String(v));
        need(v === null || (hp && net.isIPv4(hp.host)), 'mapped must be null or an IPv4 ADDRESS:PORT');
        break;
      }
      case 'strict': need(typeof v === 'boolean', 'strict must be true or false'); break;
      default: throw new ConfigError(`${k} is not a setting`);
    }
  }
}

// Why a datagram is not a request to answer, or null when it is one. Strict
// requests are exactly the prober's 32 bytes: Binding Request, length 12,
// the cookie, a 12-byte transaction id and SOFTWARE "velbrook".
function refusal(msg, strict) {
  if (msg.length < 20) return 'shorter than a header';
  if (msg.readUInt16BE(0) !== BINDING_REQUEST) return 'not a Binding Request';
  if (!msg.subarray(4, 8).equals(COOKIE)) return 'no magic cookie';
  if (msg.readUInt16BE(2) !== msg.length - 20) return 'length field does not match';
  if (!strict) return null;
  if (msg.length !== 32) return `${msg.length} bytes, not 32`;
  if (msg.readUInt16BE(20) !== SOFTWARE || msg.readUInt16BE(22) !== 8) return 'no SOFTWARE attribute of length 8';
  if (msg.subarray(24, 32).toString('latin1') !== 'velbrook') return 'SOFTWARE is not "velbrook"';
  return null;
}

function attribute(type, value) {
  const pad = (4 - (value.length % 4)) % 4;
  const head = Buffer.alloc(4);
  head.writeUInt16BE(type, 0);
  head.writeUInt16BE(value.length, 2);
  return Buffer.concat([head, value, Buffer.alloc(pad)]);
}

function ipv4Bytes(addr) {
  return Buffer.from(addr.split('.').map(Number));
}

function ipv6Bytes(addr) {
  // Expands "::" and an embedded IPv4 tail into 16 bytes.
  let text = addr;
  const v4 = /(\d+\.\d+\.\d+\.\d+)$/.exec(text);
  if (v4) {
    const b = ipv4Bytes(v4[1]);
    text = text.slice(0, -v4[1].length) + `${((b[0] << 8) | b[1]).toString(16)}:${((b[2] << 8) | b[3]).toString(16)}`;
  }
  const [head, tail] = text.includes('::') ? text.split('::') : [text, null];
  const h = head ? head.split(':') : [];
  const tl = tail ? tail.split(':') : [];
  const groups = tail === null ? h : [...h, ...Array(8 - h.length - tl.length).fill('0'), ...tl];
  const out = Buffer.alloc(16);
  groups.forEach((g, i) => out.writeUInt16BE(parseInt(g || '0', 16), i * 2));
  return out;
}

// XOR-MAPPED-ADDRESS value: family 1 with 4 address bytes, or family 2 with 16.
function xorMapped(family, port, addrBytes, txid) {
  const v = Buffer.alloc(4 + addrBytes.length);
  v[1] = family === 4 ? 0x01 : 0x02;
  v.writeUInt16BE(port ^ 0x2112, 2);
  const key = Buffer.concat([COOKIE, txid]);
  for (let i = 0; i < addrBytes.length; i++) v[4 + i] = addrBytes[i] ^ key[i];
  return v;
}

// The answer to one request from (address, port), shaped by `garble`.
function answer(txid, address, port, garble) {
  let host = address;
  if (host.startsWith('::ffff:') && net.isIPv4(host.slice(7))) host = host.slice(7);
  const v4 = net.isIPv4(host);
  const mappedV4 = v4 ? attribute(XOR_MAPPED_ADDRESS, xorMapped(4, port, ipv4Bytes(host), txid)) : null;
  const v6Bytes = v4 ? ipv6Bytes(`::ffff:${host}`) : ipv6Bytes(host);
  const mappedV6 = attribute(XOR_MAPPED_ADDRESS, xorMapped(6, port, v6Bytes, txid));
  let attrs;
  switch (garble) {
    case 'short': attrs = Buffer.alloc(0); break;
    case 'overlong': {
      attrs = mappedV4 || mappedV6;
      attrs = Buffer.from(attrs);
      attrs.writeUInt16BE(attrs.length + 200, 2);
      break;
    }
    case 'ipv6-only': attrs = mappedV6; break;
    case 'ipv6-first': attrs = Buffer.concat([mappedV6, mappedV4 || Buffer.alloc(0)]); break;
    case 'software-first':
      attrs = Buffer.concat([attribute(SOFTWARE, Buffer.from('stand')), mappedV4 || mappedV6]); break;
    case 'plain-mapped': {
      const v = Buffer.alloc(8);
      v[1] = 0x01;
      v.writeUInt16BE(port, 2);
      if (v4) ipv4Bytes(host).copy(v, 4);
      attrs = attribute(MAPPED_ADDRESS, v);
      break;
    }
    default: attrs = mappedV4 || mappedV6;
  }
  const head = Buffer.alloc(20);
  head.writeUInt16BE(garble === 'type' ? 0x0111 : BINDING_SUCCESS, 0);
  head.writeUInt16BE(attrs.length, 2);
  (garble === 'cookie' ? Buffer.from([0x21, 0x12, 0xa4, 0x43]) : COOKIE).copy(head, 4);
  txid.copy(head, 8);
  if (garble === 'txid') head[19] ^= 0x01;
  return Buffer.concat([head, attrs]);
}

function usage(msg) {
  process.stderr.write(`stun: ${msg}\nusage: stun.js [--listen ADDR:PORT] [--alt ADDR:PORT] [--control ADDR:PORT] [--config FILE]\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { listen: { host: '127.0.0.1', port: 3478 }, alt: null, control: null, config: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (i + 1 >= argv.length) usage(`${arg} needs a value`);
    const value = argv[++i];
    switch (arg) {
      case '--listen': case '--alt': case '--control': {
        const hp = splitHostPort(value);
        if (!hp) usage(`${arg} takes ADDRESS:PORT`);
        opts[arg.slice(2)] = hp;
        break;
      }
      case '--config': opts.config = value; break;
      default: usage(`unknown argument ${arg}`);
    }
  }
  return opts;
}

function bind(socket, { host, port }) {
  return new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(port, host, () => {
      socket.removeListener('error', reject);
      resolve(socket.address());
    });
  });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  let startConfig = {};
  if (opts.config) {
    try {
      startConfig = JSON.parse(fs.readFileSync(opts.config, 'utf8'));
      checkConfig(startConfig);
    } catch (e) {
      process.stderr.write(`stun: ${opts.config}: ${e.message}\n`);
      process.exit(2);
    }
  }
  let config = { ...DEFAULTS, ...startConfig };
  let requests = [];
  let seen = 0;
  const started = Date.now();

  const type = net.isIPv6(opts.listen.host) ? 'udp6' : 'udp4';
  // An IPv6 socket takes IPv4 requests too, as ::ffff:a.b.c.d.
  const sock = dgram.createSocket({ type, ipv6Only: false });
  const alt = dgram.createSocket({ type, ipv6Only: false });
  const fail = (what, e) => {
    process.stderr.write(`stun: cannot ${what}: ${e.message}\n`);
    process.exit(1);
  };
  let where, altWhere;
  try {
    where = await bind(sock, opts.listen);
    altWhere = await bind(alt, opts.alt || { host: opts.listen.host, port: 0 });
  } catch (e) {
    fail('bind', e);
  }
  sock.on('error', (e) => log('socket error', { why: e.code || e.message }));
  alt.on('error', (e) => log('socket error', { why: e.code || e.message }));
  alt.on('message', () => {});

  sock.on('message', (msg, rinfo) => {
    const from = showAddr(rinfo.address, rinfo.port);
    const why = refusal(msg, config.strict);
    const entry = {
      atMs: Date.now() - started, from, length: msg.length,
      txid: msg.length >= 20 ? msg.subarray(8, 20).toString('hex') : null,
      valid: why === null, why, answered: false,
    };
    requests.push(entry);
    if (requests.length > MAX_LOG) requests.shift();
    if (why !== null) return log('ignored', { from, why: JSON.stringify(why) });
    seen++;
    if (config.mode === 'silent') return log('silent', { from });
    if (seen <= config.dropFirst) return log('dropped', { from, n: seen });
    let { address, port } = rinfo;
    if (config.mapped) ({ host: address, port } = splitHostPort(config.mapped));
    const out = answer(msg.subarray(8, 20), address, port, config.garble);
    const via = config.from === 'alt' ? alt : sock;
    const send = () => {
      via.send(out, rinfo.port, rinfo.address, (err) => {
        if (err) return log('send failed', { to: from, why: err.code || err.message });
        entry.answered = true;
        log('answered', { to: from, mapped: showAddr(address, port), garble: config.garble || undefined, via: config.from });
      });
    };
    if (config.delayMs > 0) setTimeout(send, config.delayMs);
    else send();
  });

  const lines = [`listening ${showAddr(where.address, where.port)}`, `alt ${showAddr(altWhere.address, altWhere.port)}`];

  if (opts.control) {
    // Control is a small HTTP endpoint on TCP, for loopback use by tests.
    const server = http.createServer((req, res) => {
      const reply = (status, body) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(body) + '\n');
      };
      if (req.method === 'GET' && req.url === '/log') return reply(200, { requests });
      if (req.method !== 'POST' || req.url !== '/control') return reply(404, { error: 'no such endpoint' });
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (c) => { body += c; if (body.length > 65536) req.destroy(); });
      req.on('end', () => {
        let cmd;
        try {
          cmd = JSON.parse(body);
        } catch (e) {
          return reply(400, { error: `the request is not JSON: ${e.message}` });
        }
        try {
          need(cmd && typeof cmd.op === 'string', 'a command is an object with "op"');
          switch (cmd.op) {
            case 'set':
              checkConfig(cmd.config);
              config = { ...config, ...cmd.config };
              log('control set', { keys: Object.keys(cmd.config).join(',') });
              return reply(200, { ok: true });
            case 'reset':
              config = { ...DEFAULTS, ...startConfig };
              requests = [];
              seen = 0;
              log('control reset');
              return reply(200, { ok: true });
            case 'clear':
              requests = [];
              seen = 0;
              return reply(200, { ok: true });
            case 'log':
              return reply(200, { ok: true, requests });
            default:
              throw new ConfigError(`unknown op ${cmd.op}`);
          }
        } catch (e) {
          if (!(e instanceof ConfigError)) throw e;
          return reply(400, { error: e.message });
        }
      });
    });
    await new Promise((resolve) => {
      server.once('error', (e) => fail('listen for control', e));
      server.listen(opts.control.port, opts.control.host, resolve);
    });
    const c = server.address();
    lines.push(`control ${showAddr(c.address, c.port)}`);
  }

  process.stdout.write(lines.join('\n') + '\n');
  log('listening', { address: showAddr(where.address, where.port), alt: showAddr(altWhere.address, altWhere.port) });
  const stop = (signal) => {
    log('stopping', { signal });
    process.exit(0);
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
}

main();
