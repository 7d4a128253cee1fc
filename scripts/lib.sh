# Shared by the scripts: where things are and how the builds are configured.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${VELBROOK_JOBS:-$(nproc)}"

# configure DIR [cmake args...]: a Ninja build tree under build/DIR.
configure() {
  local dir="$root/build/$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

# build DIR: builds everything in build/DIR.
build() {
  cmake --build "$root/build/$1" -j "$jobs"
}
