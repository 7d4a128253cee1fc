/*
 * Checks how terminal greetings and commands are read, then drives real programs through a running
 * service. The first test only parses JSON. The second writes the terminal list into a Home,
 * starts velbrookd there, dials one session and opens a stream per terminal, gathering each
 * stream's output through read_term. The coroutine only collects strings; the expectations run
 * after it has ended.
 */
#include "velbrook/standin/terminal.h"

#include "standin_support.h"

namespace velbrook::standin {
namespace {

using namespace testing;

TEST(Terminal, Greetings) {
  const struct {
    const char* greeting;
    const char* want;  // "term cols rows sizes readonly" or the error
  } cases[] = {
      {R"({"kind":"term","term":"a"})", "a 80 24 0 0"},
      {R"({"kind":"term","term":"a","cols":100,"rows":30,"sizes":true,"readonly":true})", "a 100 30 1 1"},
      {R"({"kind":"term","term":"a","sizes":"yes"})", "a 80 24 0 0"},
      {R"({"kind":"term"})", "no terminal"},
      {R"({"kind":"term","term":""})", "no terminal"},
      {R"({"kind":"term","term":"a","cols":0})", "bad cols"},
      {R"({"kind":"term","term":"a","rows":1001})", "bad rows"},
      {R"({"kind":"term","term":"a","cols":80.5})", "bad cols"},
  };
  for (const auto& c : cases) {
    auto g = json::parse(c.greeting);
    ASSERT_TRUE(g);
    auto r = read_term_greeting(*g);
    // Flags print as 1 or 0, so the second case becomes "a 100 30 1 1"; a refused greeting gives
    // its error text instead.
    const std::string got = r ? r->term + " " + std::to_string(r->cols) + " " + std::to_string(r->rows) +
                                    " " + std::to_string(r->sizes) + " " + std::to_string(r->readonly)
                              : r.error();
    EXPECT_EQ(got, c.want) << c.greeting;
  }
  EXPECT_EQ(term_command(*json::parse(R"({"command":["/bin/cat","-u"]})")),
            (std::vector<std::string>{"/bin/cat", "-u"}));
  // One element that is not a string voids the whole command rather than being skipped.
  EXPECT_TRUE(term_command(*json::parse(R"({"command":["/bin/cat",1]})")).empty());
}

// Everything a terminal stream says until `until` shows in its output or
// the stream ends; sizes come as "[cols x rows]".
Awaitable<std::string> read_term(net::SessionStream& s, std::string until) {
  std::string seen;
  for (;;) {
    auto ev = co_await rt::with_deadline(s.recv(), 10s);
    // The outer check is for the deadline, the inner one for recv itself; both end as "<gone>".
    if (!ev || !*ev) co_return seen + "<gone>";
    auto* d = std::get_if<net::StreamData>(&**ev);
    if (!d) co_return seen + (std::holds_alternative<net::StreamClosed>(**ev) ? "<closed>" : "<reset>");
    s.consumed(d->bytes.size());
    // The first byte tells the kind of message, so an empty one has nothing to look at.
    if (d->bytes.empty()) continue;
    const std::string rest(d->bytes.begin() + 1, d->bytes.end());
    // A screen message leaves only a mark, since its content is not compared; kind 2 carries sizes
    // as JSON.
    if (d->bytes[0] == 0) seen += "<screen>";
    else if (d->bytes[0] == 2) seen += "[" + rest + "]";
    else seen += rest;
    // Searching all the text so far finds a marker even when it is split over two messages.
    if (seen.find(until) != std::string::npos) co_return seen;
  }
}

TEST(Terminal, RunsItsProgramOnARealTerminal) {
  Home h;
  // The knobs are written before the start so that the service finds its terminals. The sleep
  // keeps "size" open for the resize that follows.
  h.knobs(R"({"terms":[{"id":"cat","command":["/bin/cat"]},)"
          R"({"id":"size","command":["/bin/sh","-c","stty size; sleep 30"]},)"
          R"({"id":"done","command":["/bin/sh","-c","echo done"]}]})");
  h.start();
  rt::Runtime rt;
  auto body = [](service::Paths paths) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto session = co_await dial(paths);
    // The error becomes the only element, so the size assertion below fails and prints it.
    if (!session) co_return std::vector<std::string>{session.error()};

    auto size = co_await session->open(bytes(R"({"kind":"term","term":"size","cols":100,"rows":30,"sizes":true})"));
    out.push_back(co_await read_term(*size, "30 100"));
    // A leading 1 marks a resize request; the input further down is led by 0.
    std::vector<std::uint8_t> resize{1};
    for (char c : std::string(R"({"cols":120,"rows":40,"take":true})")) resize.push_back(static_cast<std::uint8_t>(c));
    (void)co_await size->write(resize);
    out.push_back(co_await read_term(*size, "]"));

    auto cat = co_await session->open(bytes(R"({"kind":"term","term":"cat"})"));
    std::vector<std::uint8_t> input{0};
    for (char c : std::string("hello\n")) input.push_back(static_cast<std::uint8_t>(c));
    (void)co_await cat->write(input);
    // The line shows twice, once as the terminal's echo and once as cat's output, each newline
    // turned into "\r\n".
    const std::string echoed = co_await read_term(*cat, "hello\r\nhello\r\n");
    out.push_back(echoed.find("hello\r\nhello\r\n") != std::string::npos ? "echoed" : echoed);

    auto done = co_await session->open(bytes(R"({"kind":"term","term":"done"})"));
    // This marker never appears, so reading goes on until the stream ends and the ending itself is
    // recorded.
    out.push_back(co_await read_term(*done, "<never>"));

    auto none = co_await session->open(bytes(R"({"kind":"term","term":"nope"})"));
    out.push_back(co_await read_term(*none, "<never>"));
    co_return out;
  };
  auto out = run(rt, body(h.paths()));
  ASSERT_EQ(out.size(), 5u) << out.at(0);
  // rfind from position 0 tests for a prefix. stty prints rows first, hence "30 100" for 100
  // columns by 30 rows.
  EXPECT_EQ(out[0].rfind("<screen>[{\"cols\":100,\"rows\":30,\"mine\":true}]", 0), 0u) << out[0];
  EXPECT_NE(out[0].find("30 100"), std::string::npos) << out[0];
  EXPECT_EQ(out[1], "[{\"cols\":120,\"rows\":40,\"mine\":true}]");
  EXPECT_EQ(out[2], "echoed");
  EXPECT_EQ(out[3], "<screen>done\r\n<closed>");
  EXPECT_EQ(out[4], "<reset>");
}

}  // namespace
}  // namespace velbrook::standin
