// Parses any bytes. What parses must write back to text that parses to the
// same tree, compact and pretty; the validating skip must accept and refuse
// exactly what parsing does, with the same error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velbrook/json/reader.h"
#include "velbrook/json/writer.h"

using namespace velbrook::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse(text);

  Reader skipper(text);
  auto skipped = skipper.skip_value();
  velbrook::Result<void, Error> skip_result = skipped;
  if (skipped) skip_result = skipper.finish();
  if (v.has_value() != skip_result.has_value()) __builtin_trap();
  if (!v) {
    if (!(skip_result.error() == v.error())) __builtin_trap();
    if (v.error().line == 0 || v.error().column > size) __builtin_trap();
    return 0;
  }
  for (Style s : {Style::compact, Style::pretty}) {
    auto again = parse(to_text(*v, s));
    if (!again || !(*again == *v)) __builtin_trap();
  }
  return 0;
}
