/*
 * Reads environment variables as raw bytes and sorts them into unset, text and invalid UTF-8; also
 * finds the home folder, the running executable and random bytes. Env::get rests on the virtual
 * bytes(), so the process environment and a MapEnv follow the same rules, and user_home works with
 * either. exe_path and random_bytes return the errno of a failed call, while random_u64 has no way
 * to report one and aborts.
 */
#include "velbrook/platform/env.h"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velbrook/platform/text.h"


namespace velbrook::platform {
namespace {

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> bytes(std::string_view name) const override {
    // getenv needs a terminated name; an embedded NUL can never match.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string key(name);
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    // Copied at once, because a later setenv or unsetenv may change what getenv points to.
    return std::string(v);
  }
};

}  // namespace

EnvValue Env::get(std::string_view name) const {
  EnvValue v;
  auto raw = bytes(name);
  if (!raw) return v;
  v.bytes = std::move(*raw);
  // Invalid bytes stay in v.bytes, so a caller can still use the value as it is.
  v.state = valid_utf8(v.bytes) ? EnvValue::State::text : EnvValue::State::invalid;
  return v;
}

const Env& process_env() {
  static const ProcessEnv env;
  return env;
}

std::optional<std::string> MapEnv::bytes(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> user_home(const Env& env) {
  if (auto home = env.bytes("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // Doubling ends at 1 MiB: from 16384 the sixth doubling gives 1048576, and a further ERANGE
    // leaves the loop with found null.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (found && found->pw_dir && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

Result<std::filesystem::path, std::error_code> exe_path() {
  std::vector<char> buf(4096);
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(std::error_code(errno, std::system_category()));
    // readlink cuts a long target without an error, so a result that fills the buffer is not
    // trusted: 4096 bytes back means another try with 8192.
    if (static_cast<std::size_t>(n) < buf.size()) {
      return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<void, std::error_code> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  if (!random_bytes(b)) {
    std::fputs("random bytes\n", stderr);
    std::abort();
  }
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace velbrook::platform
