// The pairing this computer offers now ("pairing.json"): the secret of its
// pairing code and when it stops being live.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velbrook/json/record.h"
#include "velbrook/noise.h"
#include "velbrook/pairing.h"
#include "velbrook/platform/files.h"
#include "velbrook/result.h"
#include "velbrook/service/config.h"
#include "velbrook/service/error.h"
#include "velbrook/service/paths.h"

namespace velbrook::service {

// The secret is a secret: no stream output, never in an error text.
struct Pending {
  std::string secret;        // 32 lowercase hex digits
  std::uint64_t expires = 0; // seconds since 1970; live while now < expires
  // The file form: compact, no line feed at the end.
  std::string serialize() const;
  bool operator==(const Pending&) const = default;
};

constexpr auto json_record(const Pending*) {
  return json::record("Pending",
                      json::required("secret", &Pending::secret),
                      json::required("expires", &Pending::expires));
}

// Whole seconds since 1970 (0 before it).
std::uint64_t unix_seconds();

// Starts a pairing of `lifetime` seconds: a fresh secret written to
// pairing.json (0600), and the contents of its pairing code. Refuses a team
// computer ("team computers use team membership and cannot be paired") and
// a configuration without dial token before anything is drawn or written.
// Takes the pairing lock, so a withdrawal never deletes the new record.
Result<pairing::Offer, Error> begin_pending(const Paths& paths, const Config& config,
                                            const noise::Keypair& host, std::uint64_t lifetime,
                                            platform::Files& files = platform::system_files());
// The same at a given time.
Result<pairing::Offer, Error> begin_pending_at(const Paths& paths, const Config& config,
                                               const noise::Keypair& host, std::uint64_t lifetime,
                                               std::uint64_t now,
                                               platform::Files& files = platform::system_files());

// The record, or none when it is missing or does not parse.
std::optional<Pending> read_pending(const Paths& paths, platform::Files& files = platform::system_files());

// True when the stored secret is exactly the hex text of `secret` and now
// is before "expires".
bool pending_is_live(const Paths& paths, const pairing::Secret& secret);
bool pending_is_live_at(const Paths& paths, const pairing::Secret& secret, std::uint64_t now,
                        platform::Files& files = platform::system_files());

// Deletes pairing.json when it holds this secret, under the pairing lock.
void end_pending(const Paths& paths, const pairing::Secret& secret,
                 platform::Files& files = platform::system_files());

// The one lock that starting and ending a pairing take.
std::mutex& pairing_lock();

}  // namespace velbrook::service
