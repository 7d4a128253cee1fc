#include "velbrook/net/parts.h"

#include <gtest/gtest.h>

#include <string>

namespace velbrook::net {
namespace {

std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> part(std::string_view s) {
  auto v = b(s);
  v.insert(v.begin(), 0x01);
  return v;
}

TEST(JoinParts, Table) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> messages;
    std::vector<Joined> outcomes;
  } cases[] = {
      {"three parts", {part("ab"), part("cd"), b("ef")},
       {Incomplete{}, Incomplete{}, Whole{b("abcdef")}}},
      {"single", {b("x")}, {Whole{b("x")}}},
      {"empty alone", {b("")}, {Whole{b("")}}},
      {"empty ends parts", {part("ab"), b("")}, {Incomplete{}, Whole{b("ab")}}},
      {"bare marker", {part(""), b("z")}, {Incomplete{}, Whole{b("z")}}},
      {"last keeps its first byte", {part("a"), b("\x02q")}, {Incomplete{}, Whole{b("a\x02q")}}},
      {"starts afresh", {part("a"), b("b"), b("c")}, {Incomplete{}, Whole{b("ab")}, Whole{b("c")}}},
  };
  for (auto& c : cases) {
    std::vector<std::uint8_t> acc;
    ASSERT_EQ(c.messages.size(), c.outcomes.size()) << c.name;
    for (std::size_t i = 0; i < c.messages.size(); ++i)
      EXPECT_EQ(join_parts(acc, c.messages[i]), c.outcomes[i]) << c.name << " #" << i;
  }
}

TEST(JoinParts, CappedAtSixteenMebibytes) {
  std::vector<std::uint8_t> acc;
  std::vector<std::uint8_t> chunk(60000, 'a');
  chunk[0] = 0x01;
  std::size_t held = 0;
  while (held + chunk.size() - 1 <= MAX_JOINED) {
    ASSERT_EQ(join_parts(acc, chunk), Joined{Incomplete{}});
    held += chunk.size() - 1;
  }
  // Exactly at the cap a final message that fits is still whole.
  std::vector<std::uint8_t> fill(MAX_JOINED - held, 'b');
  std::vector<std::uint8_t> acc2 = acc;
  auto whole = join_parts(acc2, fill);
  ASSERT_TRUE(std::holds_alternative<Whole>(whole));
  EXPECT_EQ(std::get<Whole>(whole).bytes.size(), MAX_JOINED);
  // One byte more is too long, drops what was gathered, and the next
  // message starts a new whole.
  fill.push_back('b');
  EXPECT_EQ(join_parts(acc, fill), Joined{TooLong{}});
  EXPECT_TRUE(acc.empty());
  EXPECT_EQ(join_parts(acc, b("n")), Joined{Whole{b("n")}});
}

TEST(KindIsTermOrChat, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {R"({"kind":"term"})", true},
      {R"({"kind":"chat","id":3,"x":[1]})", true},
      {R"( {"a":1, "kind" : "term"} )", true},
      {R"({"kind":"control"})", false},
      {R"({"kind":1})", false},
      {R"({"kind":["term"]})", false},
      {R"({"other":"term"})", false},
      {R"(["kind","term"])", false},
      {R"("term")", false},
      {"not json", false},
      {R"({"kind":"term")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_is_term_or_chat(b(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace velbrook::net
