#!/usr/bin/env node
'use strict';
// A UDP client for lab tests, run inside a lab host's namespace. It speaks the
// NAT probe's Binding Request and the punch datagrams of the direct path, and
// reports what it saw as one JSON line per step on stdout.
//
//   udp_tool.js stun TARGET...    one socket asks every target (ADDR:PORT) in
//                                 turn; prints {"local":…,"answers":[{"target",
//                                 "mapped"}]} (mapped null when none came)
//   udp_tool.js punch TARGET TOKEN [MS]
//                                 asks TARGET for the mapped address, prints
//                                 {"mapped":…}, reads the peer's address from
//                                 stdin (one line), then probes it every
//                                 100 ms for MS ms (default 3000), answering
//                                 every probe; prints {"replies","probes","from"}
//
// Each wait is bounded, so the tool always ends by itself.

const crypto = require('node:crypto');
const dgram = require('node:dgram');
const readline = require('node:readline');

const ANSWER_WAIT_MS = 1500;

function hostPort(text) {
  const m = /^(\d+\.\d+\.\d+\.\d+):(\d+)$/.exec(text);
  if (!m) throw new Error(`not an IPv4 ADDRESS:PORT: ${text}`);
  return { host: m[1], port: Number(m[2]) };
}

// The probe's request: exactly 32 bytes.
function bindingRequest(txid) {
  const b = Buffer.alloc(32);
  b.writeUInt16BE(0x0001, 0);
  b.writeUInt16BE(12, 2);
  Buffer.from([0x21, 0x12, 0xa4, 0x42]).copy(b, 4);
  txid.copy(b, 8);
  b.writeUInt16BE(0x8022, 20);
  b.writeUInt16BE(8, 22);
  b.write('velbrook', 24, 'latin1');
  return b;
}

// The mapped IPv4 address of a Binding Success Response for txid, or null.
function mappedOf(msg, txid) {
  if (msg.length < 24 || msg.readUInt16BE(0) !== 0x0101 || !msg.subarray(8, 20).equals(txid)) return null;
  let at = 20;
  let remaining = msg.length - 20;
  while (remaining > 3) {
    const type = msg.readUInt16BE(at);
    const len = msg.readUInt16BE(at + 2);
    if (4 + len > remaining) return null;
    if (type === 0x0020 && len === 8) {
      const port = msg.readUInt16BE(at + 6) ^ 0x2112;
      const a = [0x21, 0x12, 0xa4, 0x42].map((k, i) => msg[at + 8 + i] ^ k);
      return `${a.join('.')}:${port}`;
    }
    const skip = 4 + Math.ceil(len / 4) * 4;
    if (remaining < skip) return null;
    at += skip;
    remaining -= skip;
  }
  return null;
}

const PUNCH_MAGIC = Buffer.from([0x01, 0x76, 0x62, 0x70]); // 0x01 "vbp"

function punchPacket(kind, token, seq) {
  const b = Buffer.alloc(29);
  PUNCH_MAGIC.copy(b, 0);
  b[4] = kind;
  token.copy(b, 5);
  b.writeBigUInt64BE(BigInt(seq), 21);
  return b;
}

function bound() {
  const sock = dgram.createSocket('udp4');
  return new Promise((resolve, reject) => {
    sock.once('error', reject);
    sock.bind(0, '0.0.0.0', () => resolve(sock));
  });
}

// Sends one request to target and waits (bounded) for its answer. Answers to
// earlier requests carry other ids and are passed over.
function ask(sock, target) {
  const txid = crypto.randomBytes(12);
  const { host, port } = hostPort(target);
  return new Promise((resolve) => {
    const done = (mapped) => {
      clearTimeout(timer);
      sock.removeListener('message', onMessage);
      resolve(mapped);
    };
    const onMessage = (msg) => {
      const mapped = mappedOf(msg, txid);
      if (mapped) done(mapped);
    };
    const timer = setTimeout(() => done(null), ANSWER_WAIT_MS);
    sock.on('message', onMessage);
    sock.send(bindingRequest(txid), port, host);
  });
}

async function stun(targets) {
  const sock = await bound();
  const answers = [];
  for (const target of targets) answers.push({ target, mapped: await ask(sock, target) });
  const { address, port } = sock.address();
  console.log(JSON.stringify({ local: `${address}:${port}`, answers }));
  sock.close();
}

function firstLine() {
  const rl = readline.createInterface({ input: process.stdin });
  return new Promise((resolve) => {
    rl.once('line', (line) => { resolve(line.trim()); rl.close(); });
    rl.once('close', () => resolve(null));
  });
}

async function punch(target, tokenHex, ms) {
  const token = Buffer.from(tokenHex, 'hex');
  if (token.length !== 16) throw new Error('the token is 16 bytes in hex');
  const sock = await bound();
  const mapped = await ask(sock, target);
  console.log(JSON.stringify({ mapped }));
  const line = await firstLine();
  if (!line) throw new Error('no peer address on stdin');
  const peer = hostPort(line);
  let replies = 0;
  let probes = 0;
  const from = new Set();
  let seq = 0;
  sock.on('message', (msg, rinfo) => {
    if (msg.length !== 29 || !msg.subarray(0, 4).equals(PUNCH_MAGIC) || !msg.subarray(5, 21).equals(token)) return;
    const source = `${rinfo.address}:${rinfo.port}`;
    if (msg[4] === 1) {
      probes++;
      sock.send(punchPacket(2, token, msg.readBigUInt64BE(21)), rinfo.port, rinfo.address);
    } else if (msg[4] === 2) {
      replies++;
      from.add(source);
    }
  });
  const tick = () => sock.send(punchPacket(1, token, seq++), peer.port, peer.host);
  tick();
  const timer = setInterval(tick, 100);
  await new Promise((r) => setTimeout(r, ms));
  clearInterval(timer);
  console.log(JSON.stringify({ replies, probes, from: [...from] }));
  sock.close();
}

async function main() {
  const [mode, ...args] = process.argv.slice(2);
  if (mode === 'stun' && args.length > 0) return stun(args);
  if (mode === 'punch' && (args.length === 2 || args.length === 3)) {
    const ms = args.length === 3 ? Number(args[2]) : 3000;
    if (!Number.isInteger(ms) || ms <= 0 || ms > 30000) throw new Error('MS is 1 to 30000');
    return punch(args[0], args[1], ms);
  }
  process.stderr.write('usage: udp_tool.js stun TARGET... | punch TARGET TOKEN [MS]\n');
  process.exit(2);
}

main().catch((e) => {
  process.stderr.write(`udp_tool: ${e.message}\n`);
  process.exit(1);
});
