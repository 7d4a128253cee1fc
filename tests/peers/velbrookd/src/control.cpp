#include "velbrook/standin/control.h"

#include "velbrook/json/reader.h"
#include "velbrook/json/writer.h"

namespace velbrook::standin {
namespace {

std::string ok_reply(std::uint64_t id, const json::Value& data) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("re");
  w.number(id);
  w.key("ok");
  w.boolean(true);
  w.key("data");
  w.value(data);
  w.end_object();
  return out;
}

std::string ok_reply_raw(std::uint64_t id, std::string_view data) {
  std::string out = "{\"re\":" + std::to_string(id) + ",\"ok\":true,\"data\":";
  out += data;
  out += "}";
  return out;
}

std::string error_reply(std::uint64_t id, std::string_view error) {
  std::string out = "{\"re\":" + std::to_string(id) + ",\"ok\":false,\"error\":";
  json::append_string(out, error);
  out += "}";
  return out;
}

// The status as the knobs want it: the record, or one that is not one.
std::string local_text(const service::Local& local, LocalAnswer how) {
  if (how == LocalAnswer::garbled) {
    std::string out = "{\"version\":";
    json::append_string(out, local.version);
    out += ",\"relay\":\"up\"}";
    return out;
  }
  return local.serialize();
}

}  // namespace

std::optional<std::string> ControlStream::answer(std::string_view request,
                                                 const ControlView& view) {
  auto parsed = json::parse(request);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* id_value = parsed->find("id");
  if (!id_value || !id_value->is_number() ||
      id_value->as_number().kind() != json::Number::Kind::u64)
    return std::nullopt;
  const std::uint64_t id = id_value->as_number().as_u64();
  if (const json::Value* p = parsed->find("parts"); p && p->is_bool() && p->as_bool())
    parts_ = true;
  const json::Value* op = parsed->find("op");
  const std::string_view name = op && op->is_string() ? std::string_view(op->as_string()) : "";
  std::string reply;
  if (name == "hello") {
    reply = ok_reply(id, view.hello);
  } else if (name == "local") {
    if (view.local_answer == LocalAnswer::unknown_op) return error_reply(id, kUnknownOp);
    local_pushes_ = true;
    reply = ok_reply_raw(id, local_text(view.local, view.local_answer));
  } else if (name == "list") {
    terms_pushes_ = true;
    reply = ok_reply(id, json::Value(view.terms));
  } else {
    return error_reply(id, kUnknownOp);
  }
  if (reply.size() > kMaxStreamMessage && !parts_) return error_reply(id, kTooLong);
  return reply;
}

std::string local_push(const service::Local& local, LocalAnswer how) {
  return "{\"ev\":\"local\",\"local\":" + local_text(local, how) + "}";
}

std::string terms_push(const json::Array& terms) {
  return "{\"ev\":\"terms\",\"terms\":" + json::to_text(json::Value(terms)) +
         ",\"complete\":true}";
}

std::vector<std::vector<std::uint8_t>> split_message(std::string_view text, bool parts) {
  std::vector<std::vector<std::uint8_t>> out;
  if (text.size() <= kMaxStreamMessage) {
    out.emplace_back(text.begin(), text.end());
    return out;
  }
  if (!parts) return out;
  // JSON text holds no raw 0x01, so the last piece never starts with one.
  constexpr std::size_t piece = kMaxStreamMessage - 1;
  std::size_t at = 0;
  while (text.size() - at > kMaxStreamMessage) {
    std::vector<std::uint8_t> m;
    m.reserve(kMaxStreamMessage);
    m.push_back(0x01);
    m.insert(m.end(), text.begin() + at, text.begin() + at + piece);
    out.push_back(std::move(m));
    at += piece;
  }
  out.emplace_back(text.begin() + at, text.end());
  return out;
}

}  // namespace velbrook::standin
