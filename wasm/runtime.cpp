// What the module needs of a C runtime beyond emscripten's standalone libc,
// without reaching for a host that a page does not have. The build links
// with --wrap=abort, so that every abort() lands here.
#include <cstddef>

// A page has no process to end: a failed allocation or a broken invariant
// (the only paths that abort, as the module is built without exceptions)
// traps, and the trap reaches the page as a WebAssembly RuntimeError from the
// call that hit it. The libc's own abort() would import the WASI proc_exit.
extern "C" [[noreturn]] void __wrap_abort() { __builtin_trap(); }

// Called by the allocator after it grew the memory. Views that the glue
// holds on the memory's buffer go stale when it grows; the glue makes fresh
// views on every call, so there is nothing to tell it, and the hook stays in
// the module instead of becoming an import.
extern "C" void emscripten_notify_memory_growth(std::size_t) {}
