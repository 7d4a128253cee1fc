#!/usr/bin/env bash
# Builds the page session module with Debian's emscripten:
#
#   build/wasm/velbrook_wasm_bg.wasm    the module the pages load
#   build/wasm/velbrook_wasm_test.wasm  the same with a Noise responder
#                                       exported as well, for tests and
#                                       benchmarks (never shipped)
#
# Standalone, no entry point, no exceptions, no threads; memory may grow.
# The only imports are the glue's primitives and random source, from
# "./velbrook_wasm_bg.js" (libs/core/backend/wasm_imports.cpp).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/wasm"
mkdir -p "$out"

mapfile -t core < <(find "$root/libs/core/src" -name '*.cpp' | sort)
core+=("$root/libs/core/backend/wasm_imports.cpp" "$root/wasm/runtime.cpp" "$root/wasm/exports.cpp")

# emscripten's link step wants a JS definition of every undefined function.
# The glue's functions are imports of the module and never go through
# emscripten's JS, so naming them is enough; anything else still fails.
imports="$(grep -o 'VB_IMPORT("[A-Za-z0-9_]*")' "$root/libs/core/backend/wasm_imports.cpp" |
           sed -E 's/VB_IMPORT\("(.*)"\)/\1/' | sort -u)"
[ -n "$imports" ] || { echo "build: no imports found in wasm_imports.cpp" >&2; exit 1; }
{
  echo "mergeInto(LibraryManager.library, {"
  for n in $imports; do echo "  $n: function() {},"; done
  echo "});"
} >"$out/imports.js"

version="$(sed -nE 's/^set\(VELBROOK_VERSION "([^"]+)"\).*/\1/p' "$root/CMakeLists.txt")"

# abort() is wrapped so that it traps instead of importing the WASI
# proc_exit (wasm/runtime.cpp); NDEBUG, since a failed assert would print
# through WASI. A small start (1 MiB, 512 KiB of it stack) that grows as
# sessions need it.
link() {
  local target="$1"; shift
  em++ -std=c++2b -O2 -DNDEBUG -fno-exceptions \
    -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror \
    -I"$root/libs/core/include" -I"$root/libs/core/src" \
    -DVELBROOK_VERSION="\"$version\"" \
    "$@" \
    --no-entry -sSTANDALONE_WASM -sALLOW_MEMORY_GROWTH=1 \
    -sTOTAL_STACK=524288 -sINITIAL_MEMORY=1048576 \
    -Wl,--wrap=abort \
    --js-library "$out/imports.js" \
    -o "$out/$target"
  echo "build: $out/$target"
}

link velbrook_wasm_bg.wasm "${core[@]}"
link velbrook_wasm_test.wasm "${core[@]}" "$root/wasm/test_exports.cpp"
