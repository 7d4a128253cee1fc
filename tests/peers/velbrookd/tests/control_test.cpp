#include "velbrook/standin/control.h"

#include <gtest/gtest.h>

#include "velbrook/json/reader.h"
#include "velbrook/net/parts.h"
#include "velbrook/service/status.h"

namespace velbrook::standin {
namespace {

service::Local sample_local() {
  service::Local l;
  l.version = "0.1.4";
  l.relay.configured = true;
  l.devices.push_back({"ab", "phone", 0, true});
  l.awake = service::Awake::working;
  return l;
}

ControlView sample_view() {
  ControlView v;
  v.local = sample_local();
  json::Object t;
  t.set("id", "t1");
  t.set("name", "build");
  v.terms.emplace_back(std::move(t));
  json::Object h;
  h.set("host", "desk");
  v.hello = std::move(h);
  return v;
}

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// One request at a time on a fresh stream: what comes back.
struct Case {
  const char* name;
  std::string request;
  LocalAnswer local_answer;
  std::string want;  // the reply's JSON text, or "" for no reply
};

TEST(ControlStream, AnswersEachRequest) {
  const std::string local = sample_local().serialize();
  const Case cases[] = {
      {"hello", R"({"id":1,"op":"hello"})", LocalAnswer::status,
       R"({"re":1,"ok":true,"data":{"host":"desk"}})"},
      {"local", R"({"id":1,"op":"local"})", LocalAnswer::status,
       R"({"re":1,"ok":true,"data":)" + local + "}"},
      {"an older service", R"({"id":3,"op":"local"})", LocalAnswer::unknown_op,
       R"({"re":3,"ok":false,"error":"unknown op"})"},
      {"a status that is none", R"({"id":1,"op":"local"})", LocalAnswer::garbled,
       R"({"re":1,"ok":true,"data":{"version":"0.1.4","relay":"up"}})"},
      {"list", R"({"id":2,"op":"list","parts":true})", LocalAnswer::status,
       R"({"re":2,"ok":true,"data":[{"id":"t1","name":"build"}]})"},
      {"another op", R"({"id":4,"op":"rename","term":"t1"})", LocalAnswer::status,
       R"({"re":4,"ok":false,"error":"unknown op"})"},
      {"op not a text", R"({"id":5,"op":7})", LocalAnswer::status,
       R"({"re":5,"ok":false,"error":"unknown op"})"},
      {"no op", R"({"id":6})", LocalAnswer::status, R"({"re":6,"ok":false,"error":"unknown op"})"},
      {"the largest id", R"({"id":18446744073709551615,"op":"nope"})", LocalAnswer::status,
       R"({"re":18446744073709551615,"ok":false,"error":"unknown op"})"},
      {"not JSON", R"({"id":1,"op":)", LocalAnswer::status, ""},
      {"not an object", R"([1,"local"])", LocalAnswer::status, ""},
      {"no id", R"({"op":"local"})", LocalAnswer::status, ""},
      {"negative id", R"({"id":-1,"op":"local"})", LocalAnswer::status, ""},
      {"fractional id", R"({"id":1.0,"op":"local"})", LocalAnswer::status, ""},
      {"id as text", R"({"id":"1","op":"local"})", LocalAnswer::status, ""},
  };
  for (const auto& c : cases) {
    ControlStream st;
    ControlView view = sample_view();
    view.local_answer = c.local_answer;
    auto reply = st.answer(c.request, view);
    if (c.want.empty()) {
      EXPECT_FALSE(reply) << c.name;
      continue;
    }
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(parsed(*reply), parsed(c.want)) << c.name << ": " << *reply;
  }
}

TEST(ControlStream, ThePushesFollowWhatTheStreamAskedFor) {
  struct Step {
    const char* request;
    LocalAnswer how;
    bool local, terms, parts;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"hello asks for nothing", {{R"({"id":1,"op":"hello"})", LocalAnswer::status, false, false, false}}},
      {"the link's two requests",
       {{R"({"id":1,"op":"local"})", LocalAnswer::status, true, false, false},
        {R"({"id":2,"op":"list","parts":true})", LocalAnswer::status, true, true, true}}},
      {"an older service pushes no status",
       {{R"({"id":1,"op":"local"})", LocalAnswer::unknown_op, false, false, false}}},
      {"parts stay once asked for",
       {{R"({"id":1,"op":"hello","parts":true})", LocalAnswer::status, false, false, true},
        {R"({"id":2,"op":"hello"})", LocalAnswer::status, false, false, true}}},
      {"parts must be true itself",
       {{R"({"id":1,"op":"list","parts":"yes"})", LocalAnswer::status, false, true, false}}},
  };
  for (const auto& c : cases) {
    ControlStream st;
    for (const auto& s : c.steps) {
      ControlView view = sample_view();
      view.local_answer = s.how;
      ASSERT_TRUE(st.answer(s.request, view)) << c.name;
      EXPECT_EQ(st.local_pushes(), s.local) << c.name << ": " << s.request;
      EXPECT_EQ(st.terms_pushes(), s.terms) << c.name << ": " << s.request;
      EXPECT_EQ(st.parts(), s.parts) << c.name << ": " << s.request;
    }
  }
}

TEST(ControlStream, AReplyTooLongForOneMessageNeedsParts) {
  ControlView view = sample_view();
  json::Object big;
  big.set("id", std::string(70000, 'x'));
  view.terms = {json::Value(std::move(big))};

  ControlStream plain;
  auto refused = plain.answer(R"({"id":9,"op":"list"})", view);
  ASSERT_TRUE(refused);
  EXPECT_EQ(parsed(*refused), parsed(R"({"re":9,"ok":false,"error":)" +
                                     std::string("\"the reply is too long for one message; ask "
                                                 "with \\\"parts\\\":true\"}")));

  ControlStream parted;
  auto whole = parted.answer(R"({"id":9,"op":"list","parts":true})", view);
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->size(), kMaxStreamMessage);
  EXPECT_EQ(parsed(*whole).find("data")->as_array(), view.terms);
}

TEST(ControlStream, PushesReadAsTheDesktopReadsThem) {
  const service::Local l = sample_local();
  auto push = parsed(local_push(l, LocalAnswer::status));
  EXPECT_EQ(push.find("ev")->as_string(), "local");
  auto read = service::Local::read(*push.find("local"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, l);

  auto garbled = parsed(local_push(l, LocalAnswer::garbled));
  EXPECT_FALSE(service::Local::read(*garbled.find("local")));

  json::Array terms{json::Value("a")};
  auto t = parsed(terms_push(terms));
  EXPECT_EQ(t, parsed(R"({"ev":"terms","terms":["a"],"complete":true})"));
}

TEST(SplitMessage, PartsOfAtMostOneStreamMessage) {
  const struct {
    std::size_t size;
    bool parts;
    std::size_t messages;  // 0: cannot be sent
  } cases[] = {
      {0, false, 1},
      {kMaxStreamMessage, false, 1},
      {kMaxStreamMessage, true, 1},
      {kMaxStreamMessage + 1, false, 0},
      {kMaxStreamMessage + 1, true, 2},
      {2 * (kMaxStreamMessage - 1), true, 2},
      {2 * (kMaxStreamMessage - 1) + 1, true, 2},
      {2 * (kMaxStreamMessage - 1) + 2, true, 3},
      {1 << 20, true, 18},
  };
  for (const auto& c : cases) {
    std::string text(c.size, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    auto messages = split_message(text, c.parts);
    ASSERT_EQ(messages.size(), c.messages) << c.size << " parts " << c.parts;
    std::vector<std::uint8_t> acc;
    std::optional<std::string> joined;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_LE(messages[i].size(), kMaxStreamMessage);
      const bool last = i + 1 == messages.size();
      EXPECT_EQ(!messages[i].empty() && messages[i][0] == 0x01, !last) << c.size << " #" << i;
      auto j = net::join_parts(acc, messages[i]);
      if (auto* w = std::get_if<net::Whole>(&j)) {
        joined = std::string(w->bytes.begin(), w->bytes.end());
      } else {
        EXPECT_FALSE(last);
      }
    }
    if (c.messages > 0) {
      EXPECT_EQ(joined, text) << c.size;
    }
  }
}

}  // namespace
}  // namespace velbrook::standin
