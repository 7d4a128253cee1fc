#!/usr/bin/env node
'use strict';
// A WebSocket dialer for lab tests, run inside a lab host's namespace.
//
//   wss_tool.js echo URL CA_FILE TOKEN [COUNT]
//     dials URL (a relay's /v1/dial?host=… whose host answers "echo"),
//     trusting only CA_FILE, with the token as the velbrook.token.* protocol;
//     waits for the ready notice, then sends COUNT (default 3) binary
//     messages one after another and times each echo. Prints
//     {"protocol","ready","rtts":[ms…]} and ends; every wait is bounded.

const fs = require('node:fs');
const path = require('node:path');
const WebSocket = require(path.join(__dirname, '..', 'peers', 'relay', 'node_modules', 'ws'));

const WAIT_MS = 5000;

function fail(msg) {
  process.stderr.write(`wss_tool: ${msg}\n`);
  process.exit(1);
}

async function echo(url, caFile, token, count) {
  const ws = new WebSocket(url, [`velbrook.token.${token}`], {
    ca: fs.readFileSync(caFile), perMessageDeflate: false, handshakeTimeout: WAIT_MS,
  });
  const inbox = [];
  let wake = null;
  ws.on('message', (data, isBinary) => { inbox.push({ data, isBinary }); if (wake) wake(); });
  ws.on('unexpected-response', (req, res) => fail(`the relay answered ${res.statusCode}`));
  ws.on('error', (e) => fail(e.message));
  await new Promise((r) => ws.once('open', r));
  const next = async () => {
    const end = Date.now() + WAIT_MS;
    while (inbox.length === 0) {
      if (Date.now() > end) fail('no message in time');
      await new Promise((r) => { wake = r; setTimeout(r, 50); });
      wake = null;
    }
    return inbox.shift();
  };
  const first = await next();
  if (first.isBinary) fail('a binary message before the ready notice');
  const ready = JSON.parse(first.data.toString('utf8'));
  const rtts = [];
  for (let i = 0; i < count; i++) {
    const payload = Buffer.from(`lab echo ${i}`);
    const t0 = process.hrtime.bigint();
    ws.send(payload);
    let m;
    do m = await next(); while (!m.isBinary);
    if (!m.data.equals(payload)) fail(`echo ${i} came back changed`);
    rtts.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  console.log(JSON.stringify({ protocol: ws.protocol, ready: ready.t, rtts }));
  ws.close();
  setTimeout(() => process.exit(0), 200).unref();
}

const [mode, url, caFile, token, countText] = process.argv.slice(2);
if (mode !== 'echo' || !url || !caFile || !token) {
  process.stderr.write('usage: wss_tool.js echo URL CA_FILE TOKEN [COUNT]\n');
  process.exit(2);
}
const count = countText === undefined ? 3 : Number(countText);
if (!Number.isInteger(count) || count < 1 || count > 100) fail('COUNT is 1 to 100');
echo(url, caFile, token, count).catch((e) => fail(e.message));
