// The signed-in session as kept in the keychain entry: the account's
// e-mail address and the session cookie. The cookie is a credential: it
// goes only into that entry and to the account service.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "velbrook/json/record.h"
#include "velbrook/result.h"

namespace velbrook::app::account {

struct Saved {
  std::string email;
  std::string cookie;  // secret

  // The keychain secret's bytes; only white space may follow the record.
  static Result<Saved, json::Error> deserialize(std::string_view text);
  // {"email":…,"cookie":…}
  std::string serialize() const;
  // A printable form with the cookie redacted.
  std::string debug() const;
  bool operator==(const Saved&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Saved& s);

constexpr auto json_record(const Saved*) {
  return json::record("Saved", json::required("email", &Saved::email), json::required("cookie", &Saved::cookie));
}

}  // namespace velbrook::app::account
