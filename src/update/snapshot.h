// The update state as the pages see it, and the reply of `update_state`.
// The state machine that moves between the kinds lives with the updater;
// this is its value and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "velbrook/json/value.h"
#include "velbrook/result.h"

namespace velbrook::app {

// Why updates are off, written "Debug", "DiskImage" or "TestHome".
enum class OffReason : std::uint8_t { Debug = 0, DiskImage = 1, TestHome = 2 };

// Appends the JSON text of the reason.
void write_off_reason(std::string& out, OffReason why);

struct UpdateState {
  struct Off {
    OffReason why = OffReason::Debug;
    bool operator==(const Off&) const = default;
  };
  struct Idle {
    std::optional<std::uint64_t> checked;  // Unix seconds of the last check, none before the first
    bool operator==(const Idle&) const = default;
  };
  struct Checking {
    bool manual = false;
    bool operator==(const Checking&) const = default;
  };
  struct Downloading {
    std::string version;
    std::uint64_t got = 0;
    std::optional<std::uint64_t> of;  // the size, once the server told it
    bool operator==(const Downloading&) const = default;
  };
  struct Ready {
    std::string version;
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    std::string why;
    bool operator==(const Failed&) const = default;
  };

  using Kind = std::variant<Off, Idle, Checking, Downloading, Ready, Failed>;
  Kind kind = Idle{};

  // Appends {"is":"Downloading","version":…,"got":…,"of":…} and the like.
  void serialize(std::string& out) const;
  bool operator==(const UpdateState&) const = default;
};

struct UpdateSnapshot {
  UpdateState state;
  std::string version = VELBROOK_VERSION;  // the program's own version

  // Appends {"state":…,"version":…}. Writing into a text does not fail.
  static Result<void, std::string> serialize(const UpdateSnapshot& snapshot, std::string& out);
  bool operator==(const UpdateSnapshot&) const = default;
};

// The reply of `update_state`: the snapshot's text, or the writer's error.
Result<std::string, std::string> update_state_reply(UpdateSnapshot snapshot);

}  // namespace velbrook::app
