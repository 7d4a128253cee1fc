// The readers of the service's files on arbitrary bytes: none may crash,
// and what one reads writes back in a form it reads again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velbrook/service/awake.h"
#include "velbrook/service/config.h"
#include "velbrook/service/devices.h"
#include "velbrook/service/pending.h"

namespace {

using namespace velbrook;

template <class T>
void round_trip(std::string_view text, json::Style style) {
  auto v = json::from_text<T>(text);
  if (!v) return;
  auto again = json::from_text<T>(json::to_text(*v, style));
  if (!again || !(*again == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<service::Config>(text, json::Style::pretty);
  round_trip<std::vector<service::Device>>(text, json::Style::pretty);
  round_trip<service::KeyFile>(text, json::Style::pretty);
  round_trip<service::Saved>(text, json::Style::compact);
  round_trip<service::Pending>(text, json::Style::compact);
  round_trip<service::Settings>(text, json::Style::compact);
  (void)service::detail::without_strings(text);
  return 0;
}
