#include "velbrook/service/pending.h"

#include <chrono>

#include "velbrook/platform/env.h"
#include "velbrook/service/devices.h"

namespace velbrook::service {

std::string Pending::serialize() const { return json::to_text(*this); }

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::mutex& pairing_lock() {
  static std::mutex mu;
  return mu;
}

Result<pairing::Offer, Error> begin_pending(const Paths& paths, const Config& config,
                                            const noise::Keypair& host, std::uint64_t lifetime,
                                            platform::Files& files) {
  return begin_pending_at(paths, config, host, lifetime, unix_seconds(), files);
}

Result<pairing::Offer, Error> begin_pending_at(const Paths& paths, const Config& config,
                                               const noise::Keypair& host, std::uint64_t lifetime,
                                               std::uint64_t now, platform::Files& files) {
  if (config.team_id) return fail(Error("team computers use team membership and cannot be paired"));
  if (!config.dial_token) {
    return fail(Error("the configuration has no dial token; run `velbrookd init` again with --dial-token"));
  }
  pairing::Secret secret{};
  if (auto r = platform::random_bytes(secret); !r) {
    return fail(Error("no random bytes: " + r.error().message(), r.error()));
  }
  {
    std::lock_guard lock(pairing_lock());
    if (auto r = paths.ensure_dirs(files); !r) return fail(Error::io(r.error()));
    const std::uint64_t expires = lifetime > UINT64_MAX - now ? UINT64_MAX : now + lifetime;
    const Pending record{hex::encode(secret), expires};
    if (auto r = write_atomic(paths.pairing_file(), record.serialize(), 0600, files); !r) {
      return fail(Error::io(r.error()));
    }
  }
  pairing::Offer offer;
  offer.relay = host_place(paths, config, files);
  offer.host_id = config.host_id;
  offer.host_key = host.public_key;
  offer.secret = secret;
  offer.dial_token = *config.dial_token;
  return offer;
}

std::optional<Pending> read_pending(const Paths& paths, platform::Files& files) {
  auto text = detail::read_text(paths.pairing_file(), files);
  if (!text) return std::nullopt;
  auto record = json::from_text<Pending>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

bool pending_is_live(const Paths& paths, const pairing::Secret& secret) {
  return pending_is_live_at(paths, secret, unix_seconds());
}

bool pending_is_live_at(const Paths& paths, const pairing::Secret& secret, std::uint64_t now,
                        platform::Files& files) {
  auto record = read_pending(paths, files);
  if (!record || record->secret != hex::encode(secret)) return false;
  return now < record->expires;
}

void end_pending(const Paths& paths, const pairing::Secret& secret, platform::Files& files) {
  std::lock_guard lock(pairing_lock());
  auto record = read_pending(paths, files);
  if (record && record->secret == hex::encode(secret)) (void)files.remove(paths.pairing_file());
}

}  // namespace velbrook::service
