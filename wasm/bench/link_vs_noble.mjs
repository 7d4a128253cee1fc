// Speed of a Link against the primitive underneath it: 60000-byte messages
// sent by a Link (the page's module, through its glue) and received by the
// core's responder (the module's test build), against noble's AES-256-GCM
// sealing and opening the same bytes directly, in the same run.
//
//   node wasm/bench/link_vs_noble.mjs
//
// Prints the figures and one line
//   goal wasm.link_vs_noble RATIO >= 0.70 met|missed
import { gcm } from '@noble/ciphers/aes.js';
import { session, encode } from '../test/harness.js';

const SIZE = 60000;
const ROUND_MS = Number(process.env.VELBROOK_BENCH_ROUND_MS || 400);
const ROUNDS = Number(process.env.VELBROOK_BENCH_ROUNDS || 5);
const TARGET = 0.7;

const message = Uint8Array.from({ length: SIZE }, (_, i) => (i * 13) & 0xff);

// Bytes per second of `step` (which moves SIZE bytes) over about ROUND_MS.
function measure(step) {
  let n = 0;
  const start = process.hrtime.bigint();
  const until = start + BigInt(ROUND_MS) * 1000000n;
  let now = start;
  while (now < until) {
    for (let i = 0; i < 8; i++) step();
    n += 8;
    now = process.hrtime.bigint();
  }
  return (n * SIZE) / (Number(now - start) / 1e9);
}

const { link, peer } = await session();
const id = link.open(encode('bench'));
peer.receive(link.outgoing());
let received = 0;
const viaLink = () => {
  if (!link.send(id, message)) throw new Error('the window was full');
  const ev = peer.receive(link.outgoing());
  received += ev.data.length;
  peer.ack(id, ev.data.length);
  for (let m = peer.outgoing(); m !== undefined; m = peer.outgoing()) link.receive(m);
};

const key = Uint8Array.from({ length: 32 }, (_, i) => i);
const nonce = new Uint8Array(12);
let counter = 0;
const viaNoble = () => {
  new DataView(nonce.buffer).setUint32(8, counter++);
  const sealed = gcm(key, nonce).encrypt(message);
  const opened = gcm(key, nonce).decrypt(sealed);
  received += opened.length;
};

// Warm both paths up, then alternate rounds so that both see the same
// machine; the median round of each counts.
measure(viaLink);
measure(viaNoble);
const links = [];
const nobles = [];
for (let r = 0; r < ROUNDS; r++) {
  links.push(measure(viaLink));
  nobles.push(measure(viaNoble));
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const l = median(links);
const b = median(nobles);
const mb = (x) => (x / 1e6).toFixed(1);
console.log(`wasm.link_vs_noble: Link ${mb(l)} MB/s, noble seal+open ${mb(b)} MB/s (${SIZE}-byte messages, ${received} bytes moved)`);
const ratio = l / b;
console.log(`goal wasm.link_vs_noble ${ratio.toFixed(3)} >= ${TARGET.toFixed(2)} ${ratio >= TARGET ? 'met' : 'missed'}`);
