#include "velbrook/service/devices.h"

#include "velbrook/service/places.h"

namespace velbrook::service {
namespace {

Error invalid_data(std::string text) {
  return Error(std::move(text), std::make_error_code(std::errc::invalid_argument));
}

enum class KeyRead : std::uint8_t { ok, missing, failed };

// One look at the key file: the pair, nothing there, or the error.
struct KeyAnswer {
  KeyRead state = KeyRead::failed;
  noise::Keypair pair;
  Error error;
};

KeyAnswer read_host_key(const Path& file, platform::Files& files) {
  KeyAnswer a;
  auto text = detail::read_text(file, files);
  if (!text) {
    if (text.error().cause == std::errc::no_such_file_or_directory) a.state = KeyRead::missing;
    else a.error = std::move(text).error();
    return a;
  }
  auto parsed = json::from_text<KeyFile>(*text);
  if (!parsed) {
    // Never quote the file's strings: one of them is the private key.
    a.error = invalid_data(detail::display(file) + ": " + detail::without_strings(parsed.error().text()));
    return a;
  }
  auto priv = hex::decode_key(parsed->private_key);
  auto pub = priv ? hex::decode_key(parsed->public_key) : std::nullopt;
  if (!priv || !pub) {
    a.error = invalid_data(detail::display(file) + ": not a valid key");
    return a;
  }
  a.state = KeyRead::ok;
  a.pair.private_key = *priv;
  a.pair.public_key = *pub;
  return a;
}

}  // namespace

std::string devices_text(const std::vector<Device>& devices) {
  return json::to_text(devices, json::Style::pretty);
}

Result<std::vector<Device>, Error> read_devices(const Paths& paths, platform::Files& files) {
  auto text = detail::read_text(paths.devices_file(), files);
  if (!text) {
    if (text.error().cause == std::errc::no_such_file_or_directory) return std::vector<Device>();
    return fail(std::move(text).error());
  }
  auto devices = json::from_text<std::vector<Device>>(*text);
  if (!devices) return fail(invalid_data("devices.json: " + devices.error().text()));
  return std::move(*devices);
}

Result<void, Error> write_devices(const Paths& paths, const std::vector<Device>& devices,
                                  platform::Files& files) {
  if (auto r = paths.ensure_dirs(files); !r) return fail(Error::io(r.error()));
  if (auto r = write_atomic(paths.devices_file(), devices_text(devices), 0600, files); !r) {
    return fail(Error::io(r.error()));
  }
  return {};
}

Result<bool, Error> remove_device(const Paths& paths, const hex::Key& key, platform::Files& files) {
  auto devices = read_devices(paths, files);
  if (!devices) return fail(std::move(devices).error());
  std::vector<Device> kept;
  kept.reserve(devices->size());
  for (auto& d : *devices) {
    const auto stored = hex::decode_key(d.public_key);
    if (!stored || *stored != key) kept.push_back(std::move(d));
  }
  const bool removed = kept.size() < devices->size();
  if (auto r = write_devices(paths, kept, files); !r) return fail(std::move(r).error());
  return removed;
}

Result<noise::Keypair, Error> load_or_create_host_key(const Paths& paths, platform::Files& files) {
  const Path file = paths.host_key_file();
  KeyAnswer a = read_host_key(file, files);
  if (a.state == KeyRead::ok) return a.pair;
  if (a.state == KeyRead::failed) return fail(std::move(a.error));

  if (auto r = paths.ensure_dirs(files); !r) return fail(Error::io(r.error()));
  auto pair = noise::Keypair::generate();
  if (!pair) return fail(Error(noise::to_string(pair.error())));
  const KeyFile stored{hex::encode(pair->private_key), hex::encode(pair->public_key)};
  auto written = write_atomic_new(file, json::to_text(stored, json::Style::pretty), 0600, files);
  if (written) return *pair;
  if (written.error() != std::errc::file_exists) return fail(Error::io(written.error()));
  // Someone else (the service, another caller) stored a pair first: that
  // one is the host key.
  a = read_host_key(file, files);
  if (a.state == KeyRead::ok) return a.pair;
  if (a.state == KeyRead::missing) return fail(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)));
  return fail(std::move(a.error));
}

std::optional<Saved> read_saved_relays(const Paths& paths, platform::Files& files) {
  auto text = detail::read_text(paths.relays_file(), files);
  if (!text) return std::nullopt;
  auto saved = json::from_text<Saved>(*text);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

std::string host_place(const Paths& paths, const Config& config, platform::Files& files) {
  return Places(config.relay, config.host_id, read_saved_relays(paths, files)).first();
}

}  // namespace velbrook::service
