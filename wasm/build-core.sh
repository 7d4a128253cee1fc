#!/usr/bin/env bash
# Builds libs/core as WebAssembly with Debian's emscripten, the way the pages'
# module is built (standalone, no entry, no exceptions, no threads), together
# with a self-test export, into build/wasm-core/selftest.wasm.
#
# The primitives and the random source are imported from the module
# "./velbrook_wasm_bg.js" (libs/core/backend/wasm_imports.cpp). Every source
# of libs/core/src is compiled, so new core code is checked as it lands.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/wasm-core"
mkdir -p "$out"

mapfile -t sources < <(find "$root/libs/core/src" -name '*.cpp' | sort)
sources+=("$root/libs/core/backend/wasm_imports.cpp" "$root/wasm/selftest.cpp" "$root/wasm/runtime.cpp")

# emscripten's link step insists that every undefined function has a JS
# definition. The glue's functions are imports of the wasm module and never
# go through emscripten's JS, so a list of their names is enough; any other
# undefined function still fails the link.
imports="$(grep -o 'VB_IMPORT("[A-Za-z0-9_]*")' "$root/libs/core/backend/wasm_imports.cpp" |
           sed -E 's/VB_IMPORT\("(.*)"\)/\1/' | sort -u)"
[ -n "$imports" ] || { echo "build-core: no imports found in wasm_imports.cpp" >&2; exit 1; }
{
  echo "mergeInto(LibraryManager.library, {"
  for n in $imports; do echo "  $n: function() {},"; done
  echo "});"
} >"$out/imports.js"

version="$(sed -nE 's/^set\(VELBROOK_VERSION "([^"]+)"\).*/\1/p' "$root/CMakeLists.txt")"

# abort() is wrapped so that it traps instead of importing the WASI
# proc_exit (wasm/runtime.cpp). NDEBUG as in the native release builds: a
# failed assert would print through WASI.
em++ -std=c++2b -O2 -DNDEBUG -fno-exceptions \
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers \
  -I"$root/libs/core/include" -I"$root/libs/core/src" \
  -DVELBROOK_VERSION="\"$version\"" \
  "${sources[@]}" \
  --no-entry -sSTANDALONE_WASM -sALLOW_MEMORY_GROWTH=1 \
  -Wl,--wrap=abort \
  --js-library "$out/imports.js" \
  -o "$out/selftest.wasm"
echo "build-core: $out/selftest.wasm"
