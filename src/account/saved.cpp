/*
 * Turns the signed-in session into text and back through its json_record field list; streaming
 * goes through debug, which redacts the cookie.
 */
#include "account/saved.h"

#include "redact.h"

namespace velbrook::app::account {

Result<Saved, json::Error> Saved::deserialize(std::string_view text) { return json::from_text<Saved>(text); }

std::string Saved::serialize() const { return json::to_text(*this); }

std::string Saved::debug() const { return Printed("Saved").text("email", email).secret("cookie", cookie).done(); }

std::ostream& operator<<(std::ostream& os, const Saved& s) { return os << s.debug(); }

}  // namespace velbrook::app::account
