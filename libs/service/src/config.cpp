#include "velbrook/service/config.h"

#include "velbrook/platform/text.h"

namespace velbrook::service {

namespace detail {

Result<std::string, Error> read_text(const Path& path, platform::Files& files) {
  auto bytes = files.read(path);
  if (!bytes) return fail(Error::io(bytes.error()));
  if (!platform::valid_utf8(*bytes)) {
    return fail(Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return std::move(*bytes);
}

std::string without_strings(std::string_view text) {
  // The reader quotes a string it did not expect as: string "<JSON text>".
  constexpr std::string_view marker = "string \"";
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t at = text.find(marker, i);
    if (at == std::string_view::npos) break;
    const std::size_t open = at + marker.size();
    out.append(text.substr(i, open - i));
    std::size_t j = open;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    out.append("…");
    i = j < text.size() ? j : text.size();
  }
  out.append(text.substr(i));
  return out;
}

std::string display(const Path& path) { return platform::lossy_utf8(path.string()); }

}  // namespace detail

std::string Config::serialize() const { return json::to_text(*this, json::Style::pretty); }

Result<Config, json::Error> Config::from_json(std::string_view text) { return json::from_text<Config>(text); }

Result<Config, Error> read_config(const Paths& paths, platform::Files& files) {
  const Path file = paths.config_file();
  auto text = detail::read_text(file, files);
  if (!text) {
    return fail(Error("cannot read " + detail::display(file) + " (" + text.error().text +
                          "); run `velbrookd init` first",
                      text.error().cause));
  }
  auto config = Config::from_json(*text);
  if (!config) {
    return fail(Error(detail::display(file) + ": " + detail::without_strings(config.error().text())));
  }
  return std::move(*config);
}

Result<std::optional<Config>, Error> load_config(const Paths& paths, platform::Files& files) {
  if (!files.stat(paths.config_file())) return std::optional<Config>();
  auto config = read_config(paths, files);
  if (!config) return fail(std::move(config).error());
  return std::optional<Config>(std::move(*config));
}

Result<void, Error> write_config(const Paths& paths, const Config& config, platform::Files& files) {
  if (auto r = paths.ensure_dirs(files); !r) return fail(Error::io(r.error()));
  if (auto r = write_atomic(paths.config_file(), config.serialize(), 0600, files); !r) {
    return fail(Error::io(r.error()));
  }
  return {};
}

}  // namespace velbrook::service
