// The process environment and a few facts about the running process: the
// user's home folder, the executable's own path, random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "velbrook/result.h"

namespace velbrook::platform {

// One variable as looked up: unset, set but not valid UTF-8, or set to text.
struct EnvValue {
  enum class State { unset, invalid, text };
  State state = State::unset;
  std::string bytes;  // the raw value whenever the variable is set

  bool is_set() const { return state != State::unset; }
  // The value when it is set and valid UTF-8.
  std::optional<std::string> text() const {
    if (state == State::text) return bytes;
    return std::nullopt;
  }
};

// Where variables are read from. The process environment in the program;
// tests hand in a table.
class Env {
 public:
  virtual ~Env() = default;
  // The raw bytes of a variable, or nullopt when it is unset.
  virtual std::optional<std::string> bytes(std::string_view name) const = 0;

  EnvValue get(std::string_view name) const;
  // Set and valid UTF-8 (possibly empty).
  std::optional<std::string> text(std::string_view name) const { return get(name).text(); }
};

// The process environment, read at each call.
const Env& process_env();

// A fixed table of variables.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::optional<std::string> bytes(std::string_view name) const override;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The user's home folder: HOME when it is set and not empty, else the home
// folder of the user database entry of the real user id; nullopt when
// neither gives one.
std::optional<std::filesystem::path> user_home(const Env& env);

// The running program's own file (/proc/self/exe).
Result<std::filesystem::path, std::error_code> exe_path();

// Fills the buffer from the kernel's random source.
Result<void, std::error_code> random_bytes(std::span<std::uint8_t> out);

// Eight random bytes as a number; a failing random source ends the program
// with "random bytes" on standard error.
std::uint64_t random_u64();

}  // namespace velbrook::platform
