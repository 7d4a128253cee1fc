#include "windows/book_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tests/outcome.h"

namespace velbrook::app::windows {
namespace {

using testing::Case;
using testing::outcome;

TEST(WindowBook, ReadsAndWritesTheForms) {
  auto empty = Saved::deserialize(R"({"v":1,"windows":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->windows.empty());
  EXPECT_EQ(Saved{}.serialize(), R"({"v":1,"windows":[]})");

  // Any form number reads; a save writes 1.
  auto seven = Saved::deserialize(R"({"windows":[{"id":"main"}],"v":7})");
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_EQ(seven->serialize(),
            R"({"v":1,"windows":[{"id":"main","frame":null,"fullscreen":false,"maximized":false,"view":null}]})");

  auto arr = Saved::deserialize("[1, []]");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->windows.empty());

  // Frame keys at the window's own level are dropped like any other key.
  auto flat = Win::deserialize(R"({"id":"w","x":1,"y":2,"w":3,"h":4,"frame":null})");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->frame, std::nullopt);

  auto one = Win::deserialize(R"(["w"])");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, Win{"w"});

  auto ints = Frame::deserialize(R"({"x":10,"y":20,"w":1280,"h":820})");
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints->serialize(), R"({"x":10.0,"y":20.0,"w":1280.0,"h":820.0})");
  EXPECT_EQ((Frame{-8, 1e16, 1.5e-7, 0.1}.serialize()), R"({"x":-8.0,"y":1e16,"w":1.5e-7,"h":0.1})");

  // The view: keys sorted, the last of a repeated key kept, numbers keep
  // their kind.
  auto viewed = Win::deserialize(R"({"id":"w","view":{"b":[1,-2,1.0,2e0],"a":{"z":1,"z":true}},"maximized":true})");
  ASSERT_TRUE(viewed) << viewed.error().text();
  EXPECT_EQ(viewed->serialize(),
            R"({"id":"w","frame":null,"fullscreen":false,"maximized":true,"view":{"a":{"z":true},"b":[1,-2,1.0,2.0]}})");
}

TEST(WindowBook, ReadErrors) {
  const Case cases[] = {
      {R"({"windows":[]})", "missing field `v` at line 1 column 14"},
      {R"({"v":1})", "missing field `windows` at line 1 column 7"},
      {R"({"v":1,"windows":[],"v":1})", "duplicate field `v` at line 1 column 23"},
      {R"({"v":-1,"windows":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"v":4294967296,"windows":[]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":1.0,"windows":[]})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"({"v":1,"windows":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {"[1]", "invalid length 1, expected struct Saved with 2 elements at line 1 column 3"},
      {"[1,[],0]", "trailing characters at line 1 column 7"},
      {R"("book")", R"(invalid type: string "book", expected struct Saved at line 1 column 6)"},
      {R"({"v":1,"windows":[]} {})", "trailing characters at line 1 column 22"},
      {R"({"v":1,"windows":[{"id":"w","fullscreen":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 42"},
      {R"({"v":1,"windows":[{"id":"w","frame":[0,0,800]}]})",
       "invalid length 3, expected struct Frame with 4 elements at line 1 column 45"},
      {R"({"v":1,"windows":[{"id":"w","frame":{"x":0,"y":0}}]})", "missing field `w` at line 1 column 49"},
      {R"({"v":1,"windows":[{"id":"w","frame":{"X":0,"y":0,"w":1,"h":1}}]})",
       "missing field `x` at line 1 column 61"},
      {R"({"v":1,"windows":[{"id":"w","frame":{"x":null,"y":0,"w":1,"h":1}}]})",
       "invalid type: null, expected f64 at line 1 column 45"},
      {R"({"v":1,"windows":[{"id":"w","frame":"full"}]})",
       R"(invalid type: string "full", expected struct Frame at line 1 column 42)"},
      {R"({"v":1,"windows":[{"frame":null}]})", "missing field `id` at line 1 column 32"},
      {R"({"v":1,"windows":[7]})", "invalid type: integer `7`, expected struct Win at line 1 column 19"},
      {R"(["w",null,false,false,null,0])", "trailing characters at line 1 column 28"},
  };
  for (const auto& c : cases) {
    const auto got = c.text.starts_with("[\"w\"") ? outcome(Win::deserialize(c.text))
                                                  : outcome(Saved::deserialize(c.text));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(WindowBook, NestingCountsFromTheFile) {
  // The file's object is level 1, "windows" 2, the window 3, its view 4.
  const auto book = [](int view_levels) {
    return R"({"v":1,"windows":[{"id":"w","view":)" + std::string(view_levels, '[') +
           std::string(view_levels, ']') + "}]}";
  };
  EXPECT_EQ(outcome(Saved::deserialize(book(124))), "ok");
  EXPECT_EQ(outcome(Saved::deserialize(book(125))), "recursion limit exceeded at line 1 column 160");
}

TEST(WindowBook, FrameThatIsNotFiniteIsLeftOutNotBroken) {
  const double bad[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()};
  for (double b : bad) {
    for (int at = 0; at < 4; ++at) {
      Frame f{1, 2, 3, 4};
      (at == 0 ? f.x : at == 1 ? f.y : at == 2 ? f.w : f.h) = b;
      Saved book;
      book.windows.push_back(Win{"a", f, true, false, json::Value(true)});
      book.windows.push_back(Win{"b", Frame{5, 6, 7, 8}});
      const std::string text = book.serialize();
      EXPECT_EQ(text, R"({"v":1,"windows":[{"id":"a","frame":null,"fullscreen":true,"maximized":false,"view":true},)"
                      R"({"id":"b","frame":{"x":5.0,"y":6.0,"w":7.0,"h":8.0},"fullscreen":false,"maximized":false,)"
                      R"("view":null}]})");
      auto back = Saved::deserialize(text);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(back->windows[0].frame, std::nullopt);
      EXPECT_EQ(back->windows[1].frame, (Frame{5, 6, 7, 8}));
      EXPECT_EQ(f.serialize(), "null");
    }
  }
}

json::Value random_view(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 3 ? 5 : 7)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return json::Value(static_cast<std::int64_t>(rng()) - (1ll << 31));
    case 3: return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 60);
    case 4: {
      static const char* const pieces[] = {"a", "\"", "\\", "\n", "\xc3\xa9", "\xf0\x9f\x98\x80"};
      std::string t;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) t += pieces[rng() % 6];
      return t;
    }
    case 5: {
      json::Array a;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) a.push_back(random_view(rng, depth + 1));
      return a;
    }
    default: {
      json::Object o;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n)
        o.set(std::string(1, static_cast<char>('a' + rng() % 5)), random_view(rng, depth + 1));
      return o;
    }
  }
}

TEST(WindowBook, RandomBooksRoundTrip) {
  std::mt19937 rng(90210);
  for (int round = 0; round < 300; ++round) {
    Saved book;
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
      Win w;
      w.id = std::string(rng() % 4, "w\"\x01"[rng() % 3]);
      if (rng() % 3) {
        const auto coord = [&] { return std::ldexp(static_cast<double>(rng()) - 2e9, static_cast<int>(rng() % 40) - 30); };
        w.frame = Frame{coord(), coord(), coord(), coord()};
      }
      w.fullscreen = rng() % 2;
      w.maximized = rng() % 2;
      w.view = random_view(rng, 0);
      book.windows.push_back(std::move(w));
    }
    const std::string text = book.serialize();
    auto back = Saved::deserialize(text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    ASSERT_EQ(*back, book) << text;
    for (const auto& w : book.windows) {
      auto one = Win::deserialize(w.serialize());
      ASSERT_TRUE(one);
      ASSERT_EQ(*one, w);
    }
  }
}

}  // namespace
}  // namespace velbrook::app::windows
