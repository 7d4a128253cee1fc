// Reads the service's status and the settings record from any bytes, in
// text mode and from a parsed tree. A status that reads in text mode reads
// the same from the tree, and writes back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velbrook/json/reader.h"
#include "velbrook/service/awake.h"
#include "velbrook/service/status.h"

using namespace velbrook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto direct = service::Local::from_json(text);
  auto tree = json::parse(text);
  if (direct) {
    if (!tree) __builtin_trap();
    auto from_tree = service::Local::read(*tree);
    if (!from_tree || !(*from_tree == *direct)) __builtin_trap();
    auto back = service::Local::from_json(direct->serialize());
    if (!back || !(*back == *direct)) __builtin_trap();
  } else if (tree) {
    (void)service::Local::read(*tree);
  }
  if (auto s = service::Settings::from_json(text)) {
    auto back = service::Settings::from_json(s->serialize());
    if (!back || !(*back == *s)) __builtin_trap();
  }
  if (tree) {
    (void)service::Awake::deserialize(*tree);
    (void)service::Awake::from_command_arg(*tree);
  }
  return 0;
}
