/*
 * Reads, writes and prints the account records declared in the header. Reading is handed to the
 * json templates, which find each type's keys and fields through its json_record overload, so a
 * change of key or field belongs there. Printing is written by hand in the debug methods, and the
 * stream operators go through them, so streamed records are redacted as well.
 */
#include "account/records.h"

#include "redact.h"

namespace velbrook::app::account {
Result<Setup, json::Error> Setup::read(const json::Value& v) { return json::from_value<Setup>(v); }
Result<Setup, json::Error> Setup::read_object(const json::Object& o) { return json::from_object<Setup>(o); }
Result<Setup, json::Error> Setup::read_array(const json::Array& a) { return json::from_array<Setup>(a); }
std::optional<std::size_t> Setup::field_index(std::string_view key) { return json::field_index<Setup>(key); }

// Fields are listed by hand, so a new one does not show up until it is added here. A credential
// must go through secret, or maybe_secret when it is optional as account_key is; text is for
// values that may be seen.
std::string Setup::debug() const {
  Printed p("Setup");
  p.text("relay", relay).text("host_id", host_id).secret("host_token", host_token);
  p.secret("dial_token", dial_token).maybe_secret("account_key", account_key);
  return p.done();
}

Result<Host, json::Error> Host::read(const json::Value& v) { return json::from_value<Host>(v); }
Result<Host, json::Error> Host::read_object(const json::Object& o) { return json::from_object<Host>(o); }
Result<Host, json::Error> Host::read_array(const json::Array& a) { return json::from_array<Host>(a); }
// Stops at the first element that fails and returns its error, dropping the hosts read so far. An
// empty array gives an empty list.
Result<std::vector<Host>, json::Error> Host::read_list(const json::Array& a) {
  std::vector<Host> out;
  out.reserve(a.size());
  for (const auto& e : a) {
    auto h = read(e);
    if (!h) return fail(std::move(h).error());
    out.push_back(std::move(*h));
  }
  return out;
}
std::optional<std::size_t> Host::field_index(std::string_view key) { return json::field_index<Host>(key); }

void Host::serialize(std::string& out) const {
  // The writer works on the caller's string, so text already in it stays in front of the record.
  json::Writer w(out);
  json::write(w, *this);
}

std::string host_list_reply(const std::vector<Host>& hosts) { return json::to_text(hosts); }

// All six fields are required, so an answer without `readOnly` is an error rather than a scope
// that silently allows writing.
Result<TeamScope, json::Error> TeamScope::read(const json::Value& v) { return json::from_value<TeamScope>(v); }
Result<TeamScope, json::Error> TeamScope::read_object(const json::Object& o) {
  return json::from_object<TeamScope>(o);
}
Result<TeamScope, json::Error> TeamScope::read_array(const json::Array& a) { return json::from_array<TeamScope>(a); }
std::optional<std::size_t> TeamScope::field_index(std::string_view key) {
  return json::field_index<TeamScope>(key);
}

// Only the shape is checked: a grant whose time has passed still reads without error.
Result<Way, json::Error> Way::read(const json::Value& v) { return json::from_value<Way>(v); }
Result<Way, json::Error> Way::read_object(const json::Object& o) { return json::from_object<Way>(o); }
Result<Way, json::Error> Way::read_array(const json::Array& a) { return json::from_array<Way>(a); }
std::optional<std::size_t> Way::field_index(std::string_view key) { return json::field_index<Way>(key); }

std::string Way::debug() const {
  Printed p("Way");
  p.list("relays", relays).text("host_key", host_key).text("host_name", host_name);
  p.secret("dial_token", dial_token).secret("grant", grant).number("grant_until", grant_until);
  return p.done();
}

std::ostream& operator<<(std::ostream& os, const Setup& s) { return os << s.debug(); }
std::ostream& operator<<(std::ostream& os, const Way& w) { return os << w.debug(); }

}  // namespace velbrook::app::account
