// The page session module as the pages use it: loading, once per page, and
// the Link class and functions of the glue (velbrook_wasm_bg.js).
//
//   import init, { Link, parseOffer } from './velbrook_wasm.js';
//   await init();            // every caller may await it; it loads once
//   const link = new Link(deviceKey, hostKey, 'direct', 'direct', grant);
import * as bg from './velbrook_wasm_bg.js';

export { Link, claim, parseOffer, newDeviceKey, newKeypair, maxPayload } from './velbrook_wasm_bg.js';

export const WASM_FILE = 'velbrook_wasm_bg.wasm';

// The module's import namespace is the glue module itself.
const imports = () => ({ './velbrook_wasm_bg.js': bg });

// Response types for which a failed streaming compile is retried from the
// whole body when the server sent another Content-Type.
const RETRY_TYPES = new Set(['basic', 'cors', 'default']);

let loading = null;

function fetchFailed(detail, url) {
  return new Error(`failed to fetch Wasm: ${detail} (${url})`);
}

async function fetchModule(url) {
  let response;
  try {
    response = await fetch(url);
  } catch (e) {
    throw fetchFailed(e && e.message ? e.message : String(e), url);
  }
  if (!response.ok) throw fetchFailed(`${response.status} ${response.statusText}`.trim(), url);
  return response;
}

// Compared as sent: browsers refuse "application/wasm" with parameters
// for streaming too, and the whole body is what such a server needs.
const contentType = (response) => response.headers.get('Content-Type');

async function instantiateResponse(response) {
  if (typeof WebAssembly.instantiateStreaming === 'function') {
    const spare = response.clone();
    try {
      return (await WebAssembly.instantiateStreaming(response, imports())).instance;
    } catch (e) {
      if (!RETRY_TYPES.has(response.type) || contentType(response) === 'application/wasm') throw e;
      console.warn(
        'WebAssembly.instantiateStreaming failed because the server did not send the ' +
          'Content-Type "application/wasm"; instantiating from the whole body instead.',
        e);
      return (await WebAssembly.instantiate(await spare.arrayBuffer(), imports())).instance;
    }
  }
  return (await WebAssembly.instantiate(await response.arrayBuffer(), imports())).instance;
}

function start(instance) {
  bg.__wbg_set_wasm(instance.exports);
  // The module's start function (its constructors), once.
  if (typeof instance.exports._initialize === 'function') instance.exports._initialize();
  return instance.exports;
}

async function load(source) {
  let input = source;
  if (input === undefined) input = new URL('/assets/' + WASM_FILE, import.meta.url);
  if (typeof input === 'string' || input instanceof URL) input = await fetchModule(input);
  input = await input;
  if (input instanceof WebAssembly.Module) {
    return start(await WebAssembly.instantiate(input, imports()));
  }
  if (typeof Response === 'function' && input instanceof Response) {
    if (!input.ok) throw fetchFailed(`${input.status} ${input.statusText}`.trim(), input.url);
    return start(await instantiateResponse(input));
  }
  return start((await WebAssembly.instantiate(input, imports())).instance);
}

/**
 * Loads the module once per page. Without an argument it is fetched from
 * "/assets/velbrook_wasm_bg.wasm" resolved against this script's URL; an
 * argument may name another URL, or give a Response, the bytes or a
 * compiled WebAssembly.Module. Every call answers the same load: a failed
 * load fails every later call too.
 */
export default function init(source) {
  if (!loading) loading = load(source);
  return loading;
}

/**
 * Instantiates the module from its bytes or a WebAssembly.Module without
 * waiting (for workers and Node), and answers its exports. The page loads
 * once: this throws when a load has already begun.
 */
export function initSync(source) {
  if (loading) throw new Error('the session module is already loading or loaded');
  const module = source instanceof WebAssembly.Module ? source : new WebAssembly.Module(source);
  const exports = start(new WebAssembly.Instance(module, imports()));
  loading = Promise.resolve(exports);
  return exports;
}
