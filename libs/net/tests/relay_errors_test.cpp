/*
 * Pins the exact wording and kind of relay errors, without a relay or any network. A table first
 * checks the text each factory call gives, then two tests cover what happens when an error gets a
 * context or is built from another library's error. The wording matters beyond these tests: the
 * dial tests compare a failed dial's to_string() with the same sentences, so a changed text has to
 * change in both places.
 */
#include "velbrook/relay/errors.h"

#include <gtest/gtest.h>

#include <system_error>

namespace velbrook::relay {
namespace {

// A detail lands in parentheses after the sentence for its stage, so Tcp with "no answer" reads
// "cannot connect to the relay (no answer)". The relays given to unlocated() never reach the text:
// none and two read the same.
TEST(RelayError, EveryKindShowsItsText) {
  struct Case {
    RelayError e;
    const char* text;
  } cases[] = {
      {RelayError::offline(), "the computer is offline"},
      {RelayError::moved("wss://r2.example"),
       "the computer is connected to another relay (wss://r2.example)"},
      {RelayError::unlocated({}), "the relay cannot tell where the computer is"},
      {RelayError::unlocated({"wss://a", "wss://b"}), "the relay cannot tell where the computer is"},
      {RelayError::refused(), "the relay refused the credentials"},
      {RelayError::unavailable(), "the relay is not available right now"},
      {RelayError::connect(ConnectStage::Tcp, "no answer"), "cannot connect to the relay (no answer)"},
      {RelayError::from_text(ConnectStage::Handshake, "HTTP 403"),
       "the relay did not complete the connection (HTTP 403)"},
      {RelayError::connect(ConnectStage::Network, "x"), "this device is not online (x)"},
      {RelayError::connect(ConnectStage::Lookup, "y"), "cannot find the relay's address (y)"},
      {RelayError::timed_out(kWaitRelay), "timed out waiting for the relay"},
      {RelayError::timed_out(kWaitPickUp), "timed out waiting for the computer to pick up"},
      {RelayError::timed_out(kWaitAnswer), "timed out waiting for the computer's answer"},
      {RelayError::timed_out(kWaitHello), "timed out waiting for the client's hello"},
      {RelayError::not_accepted(), "the computer did not accept this device (or the key is wrong)"},
      {RelayError::unexpected("hi"), "unexpected message from the relay: hi"},
      {RelayError::other("as is"), "as is"},
      {RelayError::other(""), ""},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(RelayError, ContextPrefixesOnlyPlainTexts) {
  auto e = RelayError::context("sending the handshake", RelayError::other("connection closed"));
  EXPECT_EQ(e.kind, RelayError::Kind::Other);
  EXPECT_EQ(e.to_string(), "sending the handshake: connection closed");
  // Kinds other than Other come back equal to what went in, so callers can still tell a timeout or
  // an offline computer apart after adding context.
  for (auto keep : {RelayError::timed_out(kWaitRelay), RelayError::offline(),
                    RelayError::unexpected("x"), RelayError::connect(ConnectStage::Tcp, "d")}) {
    EXPECT_EQ(RelayError::context("waiting for the relay to pair us", keep), keep);
  }
}

TEST(RelayError, ConversionsCarryTheCauseText) {
  // Ends up as Other, the kind that context() prefixes.
  auto n = RelayError::from_noise(noise::Error::noise(noise::Failure::Decrypt));
  EXPECT_EQ(n.kind, RelayError::Kind::Other);
  EXPECT_EQ(n.to_string(), "noise: decrypt error");
  auto d = RelayError::from_display(ConnectStage::Tcp,
                                    std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(d.kind, RelayError::Kind::Connect);
  // The expected text asks the error code for its message, because that wording belongs to the
  // platform's standard library.
  EXPECT_EQ(d.to_string(), "cannot connect to the relay (" +
                               std::make_error_code(std::errc::connection_refused).message() + ")");
}

}  // namespace
}  // namespace velbrook::relay
