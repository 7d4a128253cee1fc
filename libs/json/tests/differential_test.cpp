// Our reader against an independent one (nlohmann-json) on many mutated
// texts: both must accept and refuse the same texts, apart from the
// differences listed in expected_difference(). Where both accept, the trees
// must agree too.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "velbrook/json/reader.h"
#include "velbrook/json/writer.h"

namespace velbrook::json {
namespace {

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = {
      R"({"version":"0.1.4","relay":{"configured":true,"connected":false,"error":""},"devices":[],"awake":"off","holding":false})",
      R"([{"id":"h1","name":"host","relays":["wss://r1","wss://r2"],"dialToken":"t","hostKey":"ab","grantUntil":18446744073709551615}])",
      R"({"v":1,"windows":[{"id":"w-1","frame":{"x":-8.0,"y":1.5e-7,"w":1280,"h":820},"fullscreen":false,"view":{"b":[true,null]}}]})",
      R"(["\u00e9\ud83d\ude00\n\"\\\/", -0, -0.0e+0, 1E5, 123456789012345678901234567890, -9223372036854775809])",
      "{\"k\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"\":{},\"a\":[[],[[]],{}]}",
      " \t\r\n[1 , 2 ,\n3]\n ",
      R"("plain")",
      "0.5",
      "[1e308, 4.9e-324, 1e-400, 0.1]",
      std::string(127, '[') + "1" + std::string(127, ']'),  // one level below the limit
  };
  return s;
}

// Bytes that steer mutations towards JSON's edges.
constexpr std::string_view kInteresting =
    "{}[],:\"\\u0123456789-+.eE ntfalsrue\t\n\r/bx\x01\x7f";
const std::vector<std::string> kPieces = {
    "\\u", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\xc3", "\xa9", "\xed\xa0\x80", "\xf4\x90\x80\x80",
    "\xc0\xaf", "\xff", "\xe2\x82", "1e400", "-", "00", "true", "null", ",]", ",}", "\"\":", "\xef\xbb\xbf",
    std::string(1, '\0'), "1.", ".5", "1e", "[", "]", "{\"a\":", "\"",
};

std::string mutate(std::string s, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // replace a byte
        if (!s.empty()) s[std::min(at, s.size() - 1)] = kInteresting[rng() % kInteresting.size()];
        break;
      case 1:  // insert a byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[rng() % kInteresting.size()]);
        break;
      case 2:  // delete a run
        if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + rng() % 3);
        break;
      case 3:  // insert a piece
        s.insert(at, kPieces[rng() % kPieces.size()]);
        break;
      case 4:  // cut the end off
        s.resize(at);
        break;
      case 5: {  // repeat a slice
        if (s.empty()) break;
        const std::size_t from = rng() % s.size();
        const std::size_t len = 1 + rng() % std::min<std::size_t>(8, s.size() - from);
        s.insert(at, s.substr(from, len));
        break;
      }
    }
  }
  return s;
}

int max_depth(std::string_view s) {
  int d = 0, best = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      best = std::max(best, ++d);
    } else if (c == ']' || c == '}') {
      --d;
    }
  }
  return best;
}

// The first NUL byte outside a string, or npos.
std::size_t nul_outside_string(std::string_view s) {
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\0') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The differences we mean to have, with the reason.
const char* expected_difference(std::string_view s) {
  if (const std::size_t nul = nul_outside_string(s); nul != std::string_view::npos && parse(s.substr(0, nul)))
    return "nlohmann ends the text at a NUL byte; we refuse the NUL as trailing characters";
  if (s.size() >= 3 && s.substr(0, 3) == "\xef\xbb\xbf") return "nlohmann skips a leading byte-order mark";
  if (max_depth(s) >= kDepthLimit) return "we refuse nesting of 128 levels";
  return nullptr;
}

// Our tree in nlohmann's form, for comparing what both read.
nlohmann::json convert(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return nullptr;
    case Value::Kind::boolean: return v.as_bool();
    case Value::Kind::number: {
      const Number& n = v.as_number();
      if (n.kind() == Number::Kind::u64) return n.as_u64();
      if (n.kind() == Number::Kind::i64) return n.as_i64();
      return n.as_f64();
    }
    case Value::Kind::string: return v.as_string();
    case Value::Kind::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v.as_array()) a.push_back(convert(e));
      return a;
    }
    case Value::Kind::object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : v.as_object()) o[k] = convert(e);
      return o;
    }
  }
  return nullptr;
}

TEST(Differential, AgreesWithAnIndependentReader) {
  std::mt19937_64 rng(20261231);
  int accepted = 0, refused = 0, expected = 0;
  std::vector<std::string> disagreements;
  for (int round = 0; round < 30000; ++round) {
    const std::string& seed = seeds()[rng() % seeds().size()];
    const std::string text = round < static_cast<int>(seeds().size()) ? seeds()[static_cast<std::size_t>(round)]
                                                                      : mutate(seed, rng);
    auto ours = parse(text);
    const bool theirs = nlohmann::json::accept(text);
    if (ours.has_value() != theirs) {
      if (expected_difference(text)) {
        ++expected;
        EXPECT_FALSE(ours.has_value()) << text;  // every listed difference is a refusal of ours
        continue;
      }
      if (disagreements.size() < 10) disagreements.push_back(text);
      continue;
    }
    if (!theirs) {
      ++refused;
      continue;
    }
    ++accepted;
    // Both read it: the same tree (nlohmann also keeps the last duplicate).
    EXPECT_EQ(convert(*ours), nlohmann::json::parse(text)) << text;
    // And ours writes text that reads back as the same tree.
    auto again = parse(to_text(*ours));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *ours) << text;
  }
  for (const auto& d : disagreements) ADD_FAILURE() << "disagree on: " << testing::PrintToString(d);
  // The mutations must exercise both sides.
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(refused, 10000);
  RecordProperty("accepted", accepted);
  RecordProperty("refused", refused);
  RecordProperty("expected_differences", expected);
}

TEST(Differential, ListedDifferences) {
  EXPECT_FALSE(parse("\xef\xbb\xbf[]"));
  EXPECT_TRUE(nlohmann::json::accept("\xef\xbb\xbf[]"));
  // Numbers beyond the double range: both refuse them.
  EXPECT_FALSE(parse("[1e400]"));
  EXPECT_FALSE(nlohmann::json::accept("[1e400]"));
  EXPECT_FALSE(parse(std::string("5\0", 2)));
  EXPECT_TRUE(nlohmann::json::accept(std::string("5\0", 2)));
  EXPECT_FALSE(parse(std::string(128, '[') + std::string(128, ']')));
  EXPECT_TRUE(nlohmann::json::accept(std::string(128, '[') + std::string(128, ']')));
}

}  // namespace
}  // namespace velbrook::json
