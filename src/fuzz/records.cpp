// Reads the computer list, the window book, the saved session and the
// preferences from any bytes. Whatever reads writes back to text that
// reads the same, and writing that again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/saved.h"
#include "prefs/prefs.h"
#include "remote/machine.h"
#include "windows/book_records.h"

using namespace velbrook::app;

namespace {

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return;
  const auto written = write(*first);
  auto again = read(written);
  if (!again) __builtin_trap();
  if (write(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(
      text, [](std::string_view t) { return Machine::deserialize_list(t); },
      [](const std::vector<Machine>& l) { return Machine::serialize_list(l); });
  round_trip(
      text, [](std::string_view t) { return windows::Saved::deserialize(t); },
      [](const windows::Saved& s) { return s.serialize(); });
  round_trip(
      text, [](std::string_view t) { return account::Saved::deserialize(t); },
      [](const account::Saved& s) { return s.serialize(); });
  round_trip(
      text, [](std::string_view t) { return Prefs::deserialize(t); }, [](const Prefs& p) { return p.serialize(); });
  if (auto m = Machine::deserialize_list(text)) {
    auto back = Machine::deserialize_list(Machine::serialize_list(*m));
    if (!back || !(*back == *m)) __builtin_trap();
  }
  if (auto b = windows::Saved::deserialize(text)) {
    auto back = windows::Saved::deserialize(b->serialize());
    if (!back || !(back->windows == b->windows)) __builtin_trap();
  }
  return 0;
}
