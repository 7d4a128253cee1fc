#include "windows/book_records.h"

#include <cmath>

namespace velbrook::app::windows {

bool Frame::finite() const {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h);
}

Result<Frame, json::Error> Frame::deserialize(std::string_view text) { return json::from_text<Frame>(text); }

std::string Frame::serialize() const { return json::to_text(std::optional<Frame>(*this)); }

Result<Win, json::Error> Win::deserialize(std::string_view text) { return json::from_text<Win>(text); }

std::string Win::serialize() const { return json::to_text(*this); }

Result<Saved, json::Error> Saved::deserialize(std::string_view text) { return json::from_text<Saved>(text); }

std::string Saved::serialize() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("v");
  w.number(std::uint64_t{1});
  w.key("windows");
  json::write(w, windows);
  w.end_object();
  return out;
}

Result<std::optional<Frame>, json::Error> read_optional_frame(json::Reader& r) {
  std::optional<Frame> f;
  if (auto ok = json::read(r, f); !ok) return fail(std::move(ok).error());
  return f;
}

}  // namespace velbrook::app::windows

namespace velbrook::json {

using app::windows::Frame;

Result<void, Error> Codec<std::optional<Frame>>::read(Reader& r, std::optional<Frame>& out) {
  auto k = r.peek();
  if (!k) return fail(std::move(k).error());
  if (*k == Value::Kind::null) {
    out.reset();
    return r.read_null();
  }
  Frame f;
  if (auto ok = Codec<Frame>::read(r, f); !ok) return ok;
  out = f;
  return {};
}

Result<void, Error> Codec<std::optional<Frame>>::read(const Value& v, std::optional<Frame>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  Frame f;
  if (auto ok = Codec<Frame>::read(v, f); !ok) return ok;
  out = f;
  return {};
}

void Codec<std::optional<Frame>>::write(Writer& w, const std::optional<Frame>& v) {
  if (v && v->finite()) Codec<Frame>::write(w, *v);
  else w.null();
}

}  // namespace velbrook::json
