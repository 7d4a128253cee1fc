#include "update/snapshot.h"

#include <type_traits>

#include "velbrook/json/writer.h"

namespace velbrook::app {
namespace {

void member(std::string& out, std::string_view key) {
  out.push_back(',');
  json::append_string(out, key);
  out.push_back(':');
}

void optional_number(std::string& out, const std::optional<std::uint64_t>& v) {
  if (v) out.append(std::to_string(*v));
  else out.append("null");
}

}  // namespace

void write_off_reason(std::string& out, OffReason why) {
  switch (why) {
    case OffReason::Debug: out.append("\"Debug\""); return;
    case OffReason::DiskImage: out.append("\"DiskImage\""); return;
    case OffReason::TestHome: out.append("\"TestHome\""); return;
  }
  out.append("\"Debug\"");
}

void UpdateState::serialize(std::string& out) const {
  static constexpr std::string_view names[] = {"Off", "Idle", "Checking", "Downloading", "Ready", "Failed"};
  out.append("{\"is\":");
  json::append_string(out, names[kind.index()]);
  std::visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, Off>) {
      member(out, "why");
      write_off_reason(out, k.why);
    } else if constexpr (std::is_same_v<K, Idle>) {
      member(out, "checked");
      optional_number(out, k.checked);
    } else if constexpr (std::is_same_v<K, Checking>) {
      member(out, "manual");
      out.append(k.manual ? "true" : "false");
    } else if constexpr (std::is_same_v<K, Downloading>) {
      member(out, "version");
      json::append_string(out, k.version);
      member(out, "got");
      out.append(std::to_string(k.got));
      member(out, "of");
      optional_number(out, k.of);
    } else if constexpr (std::is_same_v<K, Ready>) {
      member(out, "version");
      json::append_string(out, k.version);
    } else {
      member(out, "why");
      json::append_string(out, k.why);
    }
  }, kind);
  out.push_back('}');
}

Result<void, std::string> UpdateSnapshot::serialize(const UpdateSnapshot& snapshot, std::string& out) {
  out.append("{\"state\":");
  snapshot.state.serialize(out);
  member(out, "version");
  json::append_string(out, snapshot.version);
  out.push_back('}');
  return {};
}

Result<std::string, std::string> update_state_reply(UpdateSnapshot snapshot) {
  std::string out;
  if (auto ok = UpdateSnapshot::serialize(snapshot, out); !ok) return fail(std::move(ok).error());
  return out;
}

}  // namespace velbrook::app
