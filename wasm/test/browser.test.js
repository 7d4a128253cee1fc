// Loading the module in a real browser: Debian's chromium, driven by
// playwright-core, loads the glue and the module from a small server of
// ours on 127.0.0.1, the way the front end serves them under /assets/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { here, modulePath } from './harness.js';

const CHROMIUM = process.env.VELBROOK_CHROMIUM || '/usr/bin/chromium';
const wasmDir = path.resolve(here, '..');

// How the server answers for the module; each case sets it.
let serve = { status: 200, type: 'application/wasm', body: null };
let fetches = 0;

const PAGE = `<!doctype html>
<meta charset="utf-8">
<script type="importmap">
{ "imports": {
  "@noble/curves/": "/node_modules/@noble/curves/",
  "@noble/ciphers/": "/node_modules/@noble/ciphers/",
  "@noble/hashes/": "/node_modules/@noble/hashes/" } }
</script>
<script type="module">
import init, { Link, newKeypair, parseOffer, maxPayload } from '/assets/velbrook_wasm.js';
window.outcome = (async () => {
  try {
    const loads = await Promise.all([init(), init(), init()]);
    const same = loads.every((l) => l === loads[0]) && (await init()) === loads[0];
    const host = newKeypair();
    const link = new Link(newKeypair().private, host.public, 'direct', 'direct', new Uint8Array(3));
    const hello = link.hello().length;
    link.free();
    let freed;
    try { link.hello(); } catch (e) { freed = e.message; }
    return { ok: true, same, hello, freed, max: maxPayload() };
  } catch (e) {
    let later, call;
    try { await init(); } catch (again) { later = again.message; }
    try { newKeypair(); } catch (c) { call = c.message; }
    return { ok: false, message: String(e && e.message), later, call };
  }
})();
</script>`;

const types = { '.js': 'text/javascript', '.html': 'text/html' };

function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const send = (status, type, body) => {
    const headers = type ? { 'Content-Type': type } : {};
    res.writeHead(status, headers);
    res.end(body);
  };
  if (url.pathname === '/' || url.pathname === '/index.html') return send(200, 'text/html', PAGE);
  if (url.pathname === '/assets/velbrook_wasm_bg.wasm') {
    fetches++;
    if (serve.drop) return req.socket.destroy();
    return send(serve.status, serve.type, serve.body ?? readFileSync(modulePath));
  }
  let file = null;
  if (/^\/assets\/velbrook_wasm(_bg)?\.js$/.test(url.pathname)) {
    file = path.join(wasmDir, path.basename(url.pathname));
  } else if (/^\/node_modules\/@noble\/(curves|ciphers|hashes)\/[A-Za-z0-9_./-]+\.js$/.test(url.pathname) &&
             !url.pathname.includes('..')) {
    file = path.join(wasmDir, url.pathname);
  }
  if (!file || !existsSync(file)) return send(404, 'text/plain', 'not found');
  return send(200, types[path.extname(file)], readFileSync(file));
}

let server;
let origin;
let browser;

before(async () => {
  server = http.createServer(handle);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  const root = process.getuid?.() === 0;
  if (root) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: CHROMIUM, args, chromiumSandbox: !root });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve) ?? resolve());
});

async function load() {
  fetches = 0;
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const warnings = [];
    const errors = [];
    page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${origin}/index.html`);
    const outcome = await page.evaluate(() => window.outcome);
    return { outcome, warnings, errors, fetches };
  } finally {
    await context.close();
  }
}

const wasmUrl = () => `${origin}/assets/velbrook_wasm_bg.wasm`;

const loads = [
  { name: 'served as "application/wasm"', serve: { status: 200, type: 'application/wasm' }, warns: false },
  // Streaming takes the bare type only; the whole body still loads.
  { name: 'served as "application/wasm" with parameters', serve: { status: 200, type: 'application/wasm; charset=binary' }, warns: true },
  { name: 'served as "application/octet-stream"', serve: { status: 200, type: 'application/octet-stream' }, warns: true },
  { name: 'served without a Content-Type', serve: { status: 200, type: null }, warns: true },
];

for (const c of loads) {
  test(`the module loads once when ${c.name}`, async () => {
    serve = c.serve;
    const { outcome, warnings, errors, fetches: n } = await load();
    assert.deepEqual(errors, []);
    assert.equal(outcome.ok, true, outcome.message);
    assert.equal(outcome.same, true, 'every init answers the same load');
    assert.equal(n, 1, 'the module is fetched once per page');
    assert.equal(outcome.hello, 96 + 3);
    assert.equal(outcome.freed, 'the link has been freed');
    assert.equal(outcome.max, 60000);
    const mime = warnings.filter((w) => w.includes('application/wasm'));
    assert.equal(mime.length, c.warns ? 1 : 0, `warnings: ${JSON.stringify(warnings)}`);
  });
}

const failures = [
  { name: 'a 404', serve: { status: 404, type: 'text/plain', body: 'gone' },
    message: () => `failed to fetch Wasm: 404 Not Found (${wasmUrl()})` },
  { name: 'a 503', serve: { status: 503, type: 'text/plain', body: 'busy' },
    message: () => `failed to fetch Wasm: 503 Service Unavailable (${wasmUrl()})` },
  // The browser itself retries a dropped connection a few times.
  { name: 'a connection that drops', serve: { drop: true }, browserRetries: true,
    message: () => new RegExp(`^failed to fetch Wasm: .+ \\(${wasmUrl().replace(/[.]/g, '\\.')}\\)$`) },
  { name: 'a damaged module sent as "application/wasm"', serve: { status: 200, type: 'application/wasm', body: Buffer.from('not wasm') },
    message: () => /WebAssembly/, warns: false },
  { name: 'a damaged module sent as "text/plain"', serve: { status: 200, type: 'text/plain', body: Buffer.from('not wasm') },
    message: () => /WebAssembly/, warns: true },
];

for (const c of failures) {
  test(`${c.name} fails the load and every later use`, async () => {
    serve = c.serve;
    const { outcome, warnings, fetches: n } = await load();
    assert.equal(outcome.ok, false);
    const want = c.message();
    if (want instanceof RegExp) assert.match(outcome.message, want);
    else assert.equal(outcome.message, want);
    assert.equal(outcome.later, outcome.message, 'a later init fails the same way');
    assert.equal(outcome.call, 'the session module is not loaded');
    if (!c.browserRetries) assert.equal(n, 1, 'a failed load is not retried');
    if (c.warns !== undefined) {
      assert.equal(warnings.filter((w) => w.includes('application/wasm')).length, c.warns ? 1 : 0);
    }
  });
}
