// The control stream, as pure logic: one whole request in, the whole
// replies out, and the pushes a stream has asked for by its requests.
//
// Requests are {"id":N,"op":...}; replies {"re":N,"ok":true,"data":...} or
// {"re":N,"ok":false,"error":...}; pushes {"ev":"local","local":...} after a
// good "local" reply and {"ev":"terms","terms":[...],"complete":true} after
// a "list" reply. A stream whose request carried "parts":true takes long
// messages in 0x01 parts; on any other stream a message longer than one
// stream message is never sent.
//
//   ControlStream st;
//   if (auto reply = st.answer(request_text, view)) send(split_message(*reply, st.parts()));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/json/value.h"
#include "velbrook/service/status.h"
#include "velbrook/standin/knobs.h"

namespace velbrook::standin {

// The largest stream message the service sends.
inline constexpr std::size_t kMaxStreamMessage = 60000;

inline constexpr std::string_view kUnknownOp = "unknown op";
inline constexpr std::string_view kTooLong =
    "the reply is too long for one message; ask with \"parts\":true";

// What the service knows when it answers.
struct ControlView {
  service::Local local;
  LocalAnswer local_answer = LocalAnswer::status;
  json::Array terms;
  json::Value hello;
};

class ControlStream {
 public:
  // The reply to one whole request, or none for a message that is no
  // request (not JSON, not an object, no integer "id" of at least 0).
  std::optional<std::string> answer(std::string_view request, const ControlView& view);

  // Whether long messages may go in parts on this stream.
  bool parts() const { return parts_; }
  // Whether status and terminal-list pushes are due on this stream.
  bool local_pushes() const { return local_pushes_; }
  bool terms_pushes() const { return terms_pushes_; }

 private:
  bool parts_ = false;
  bool local_pushes_ = false;
  bool terms_pushes_ = false;
};

// {"ev":"local","local":...}, in the form the view's local answer asks for.
std::string local_push(const service::Local& local, LocalAnswer how);
// {"ev":"terms","terms":[...],"complete":true}
std::string terms_push(const json::Array& terms);

// The stream messages that carry `text`: itself when it fits in one; else,
// with parts allowed, pieces of at most kMaxStreamMessage bytes, every one
// but the last led by 0x01; else nothing.
std::vector<std::vector<std::uint8_t>> split_message(std::string_view text, bool parts);

}  // namespace velbrook::standin
