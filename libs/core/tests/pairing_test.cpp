/*
 * Tests the reading and writing of pairing codes, the URL-like text that carries an Offer, and of
 * claims, the bytes that hold a secret and a label. The parse table mostly edits one good query
 * per row and compares either the error text or the whole parsed offer. Other tests cover param
 * and escape on their own, then run random offers through format and parse. Claims are checked by
 * their byte layout, by how a long label is cut and by what decode refuses.
 */
#include "velbrook/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace velbrook::pairing {

// Test output shows offers redacted, like every other print of them.
void PrintTo(const Offer& o, std::ostream* os) { *os << describe(o); }
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must sit in the
// namespace of Offer and Error; inside the unnamed one below they would not be found.
void PrintTo(const Error& e, std::ostream* os) { *os << e.text(); }

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kSecret = "0fabf4db4fc9e28984e52b5d08b5f9df";

// A code made of pairs, with the prefix.
std::string code(const std::string& query) { return std::string(kPrefix) + query; }

// The pairs stand in the order format writes them. t comes last, so text appended to the query
// lands in the token.
std::string good_query() {
  return "v=1&r=wss://relay.example/r&h=host-1&k=" + kKey + "&s=" + kSecret + "&t=tok";
}

Offer good_offer() {
  Offer o;
  o.relay = "wss://relay.example/r";
  o.host_id = "host-1";
  o.host_key = *hex::decode_key(kKey);
  auto s = *hex::decode(kSecret);
  std::copy(s.begin(), s.end(), o.secret.begin());
  o.dial_token = "tok";
  return o;
}

std::string damaged(char c) { return Error::damaged(c).text(); }

TEST(PairingError, Texts) {
  EXPECT_EQ(Error::not_a_pairing_code().text(), "not a pairing code");
  EXPECT_EQ(Error::needs_newer_app().text(),
            "this pairing code needs a newer version of the app");
  EXPECT_EQ(Error::damaged('k').text(), "the pairing code is incomplete or damaged (k)");
}

// A code either fails with want_error, or parses as good_offer() with the
// relay and dial token given here.
struct ParseCase {
  const char* what;
  std::string text;
  std::string want_error;
  std::string relay = "wss://relay.example/r";
  std::string token = "tok";
};

TEST(OfferParse, Table) {
  const std::string q = good_query();
  // Replaces the first place where from occurs and adds the prefix. If from is missing, the EXPECT
  // records it and replace then throws, so a stale row cannot pass unseen.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = q;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return code(s.replace(at, from.size(), to));
  };
  const std::string key62 = kKey.substr(0, 62);
  // Rows pin the order of checks as well as the values: blanks around the code are dropped, then
  // come the exact lower-case prefix, v, r, h, k, s and t, whatever their order in the text. So
  // v=2 with an http relay asks for a newer app, and a query where r, h, k, s and t are all bad
  // reports r. The last row shortens the secret and adds %0A to the token, and s wins.
  const ParseCase cases[] = {
      {"plain", code(q), ""},
      {"blanks and line breaks around", " \t\r\n" + code(q) + "\n \xc2\xa0", ""},
      {"capital prefix", "VELBROOK://PAIR?" + q, "not a pairing code"},
      {"capital letter inside prefix", "velbrook://Pair?" + q, "not a pairing code"},
      {"shorter than the prefix", "velbrook://pai", "not a pairing code"},
      {"empty", "", "not a pairing code"},
      {"other scheme", "https://pair?" + q, "not a pairing code"},
      {"v=2", with("v=1", "v=2"), Error::needs_newer_app().text()},
      {"v=01", with("v=1", "v=01"), Error::needs_newer_app().text()},
      {"v escaped", with("v=1", "v=%31"), ""},
      {"no v", with("v=1&", ""), damaged('v')},
      {"empty v", with("v=1", "v="), damaged('v')},
      {"v checked before r", code("v=2&r=http://x"), Error::needs_newer_app().text()},
      {"http relay", with("wss://", "http://"), damaged('r')},
      {"capital WSS relay", with("wss://", "WSS://"), damaged('r')},
      {"ws relay", with("wss://", "ws://"), "", "ws://relay.example/r"},
      {"bare ws:// is enough", with("wss://relay.example/r", "ws://"), "", "ws://"},
      {"relay escaped", with("wss://relay.example/r", "%77ss%3A%2F%2Frelay.example%2Fr"), ""},
      {"no r", with("r=wss://relay.example/r&", ""), damaged('r')},
      {"first r decides, damaged", with("r=wss://", "r=%zz&r=wss://"), damaged('r')},
      {"first r decides, good", with("r=wss://relay.example/r", "r=wss://relay.example/r&r=x"),
       ""},
      {"empty host id", with("h=host-1", "h="), damaged('h')},
      {"no host id", with("&h=host-1", ""), damaged('h')},
      {"key of 62 digits", with(kKey, key62), damaged('k')},
      {"key of 66 digits", with(kKey, kKey + "00"), damaged('k')},
      {"key not hex", with(kKey, "zz" + kKey.substr(2)), damaged('k')},
      {"key in capitals", with(kKey, "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"),
       ""},
      {"secret of 30 digits", with(kSecret, kSecret.substr(0, 30)), damaged('s')},
      {"secret of 34 digits", with(kSecret, kSecret + "00"), damaged('s')},
      {"no secret", with("&s=" + kSecret, ""), damaged('s')},
      {"empty token", with("t=tok", "t="), damaged('t')},
      {"escape cut short", with("t=tok", "t=%4"), damaged('t')},
      {"escape at the very end", with("t=tok", "t=tok%"), damaged('t')},
      {"escape not hex", with("t=tok", "t=%zz"), damaged('t')},
      {"escape of invalid UTF-8", with("t=tok", "t=%FF"), damaged('t')},
      {"escape of half a character", with("t=tok", "t=%C3"), damaged('t')},
      {"plus kept", with("t=tok", "t=a+b"), "", "wss://relay.example/r", "a+b"},
      // "%+d" stands for the byte d, always a control character.
      {"plus-digit escape", with("t=tok", "t=%+41"), damaged('t')},
      {"escaped UTF-8", with("t=tok", "t=%C3%A9"), "", "wss://relay.example/r", "\xc3\xa9"},
      {"raw UTF-8", with("t=tok", "t=\xc3\xa9"), "", "wss://relay.example/r", "\xc3\xa9"},
      {"raw invalid UTF-8", with("t=tok", "t=\xc3"), damaged('t')},
      {"first failure in key order wins", code("t=&s=00&k=00&h=&r=x&v=1"), damaged('r')},
      {"k before s", code("v=1&r=ws://x&h=a&k=00&s=00&t=x"), damaged('k')},
      {"unknown keys ignored",
       code("x=1&vv=2&=3&noequals&" + q + "&z=%zz"), ""},
      {"key must be one letter", with("h=host-1", "hh=host-1"), damaged('h')},
      // Control characters would reach a request header, a URL and file
      // names: refused in every text value.
      {"line feed in token", with("t=tok", "t=to%0Ak"), damaged('t')},
      {"carriage return in token", with("t=tok", "t=%0D"), damaged('t')},
      {"NUL in host id", with("h=host-1", "h=ho%00st"), damaged('h')},
      {"DEL in host id", with("h=host-1", "h=host%7F"), damaged('h')},
      {"tab in relay", with("wss://relay.example/r", "wss://relay%09.example"), damaged('r')},
      {"unit separator in token", with("t=tok", "t=%1F"), damaged('t')},
      {"raw control byte in token", with("t=tok", std::string("t=a\x01") + "b"), damaged('t')},
      {"token control checked after the secret", with(kSecret, "00") + "%0A", damaged('s')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Offer::parse(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      // The whole offer is compared, so a row also shows that its change left the other fields
      // alone.
      Offer want = good_offer();
      want.relay = c.relay;
      want.dial_token = c.token;
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got.has_value()) << describe(*got);
      EXPECT_EQ(got.error().text(), c.want_error);
    }
  }
}

TEST(OfferParse, PairOrderDoesNotMatter) {
  std::string reversed = "t=tok&s=" + kSecret + "&k=" + kKey + "&h=host-1&r=wss://relay.example/r&v=1";
  auto a = Offer::parse(code(good_query()));
  auto b = Offer::parse(code(reversed));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(Param, FirstMatchingPieceDecides) {
  // A piece matches when the text before its first = is exactly the one letter, so aa=1 and a bare
  // a are passed over. The first match decides even when it is bad: a=%zz fails although a=ok
  // follows.
  EXPECT_EQ(param("a=1&a=2", 'a').value_or("-"), "1");
  EXPECT_EQ(param("aa=1&a=2", 'a').value_or("-"), "2");
  EXPECT_EQ(param("a&a=x=y", 'a').value_or("-"), "x=y");  // only the first "=" splits
  EXPECT_EQ(param("", 'a').error(), Error::damaged('a'));
  EXPECT_EQ(param("a=%zz&a=ok", 'a').error(), Error::damaged('a'));
  EXPECT_EQ(param("b=1", 'a').error(), Error::damaged('a'));
  // %+4 is read as the byte 4, and the 1 after it stays. param hands the control character on;
  // Offer::parse is what refuses it. The literal is split so that the hex escape does not swallow
  // the 1.
  EXPECT_EQ(param("a=%+41", 'a').value_or("-"), "\x04" "1");
  EXPECT_EQ(param("a=%2b%+", 'a').error(), Error::damaged('a'));
  EXPECT_EQ(param("a=%2b", 'a').value_or("-"), "+");
}

TEST(Escape, KeepsTheUnreservedSetAndEncodesTheRest) {
  // / and : are kept, so a relay address stays readable. & and % must be escaped, because the
  // reader splits at one and decodes the other.
  EXPECT_EQ(escape("AZaz09-._~/:"), "AZaz09-._~/:");
  EXPECT_EQ(escape("a b"), "a%20b");
  EXPECT_EQ(escape("a&b=c%d+e?f#g"), "a%26b%3Dc%25d%2Be%3Ff%23g");
  EXPECT_EQ(escape("\xc3\xa9\n"), "%C3%A9%0A");  // uppercase digits, byte by byte
  EXPECT_EQ(escape(std::string("\0", 1)), "%00");
  EXPECT_EQ(escape(""), "");
}

TEST(OfferFormat, WritesFieldsInOrder) {
  Offer o = good_offer();
  // An & in a value must not look like the start of a new pair: t&k=1 is written t%26k%3D1, so the
  // reader sees no second k.
  o.host_id = "a b";
  o.dial_token = "t&k=1";
  EXPECT_EQ(o.format(), code("v=1&r=wss://relay.example/r&h=a%20b&k=" + kKey + "&s=" + kSecret +
                             "&t=t%26k%3D1"));
}

TEST(OfferFormat, RoundTripsGeneratedOffers) {
  // A fixed seed gives the same offers on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(20261231);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Printable ASCII with every character that must be escaped, and a few
  // multi-byte characters, so that escaping and UTF-8 checks both matter.
  const std::vector<std::string> alphabet = [] {
    std::vector<std::string> a;
    for (int c = 0x20; c < 0x7f; ++c) a.emplace_back(1, static_cast<char>(c));
    for (const char* m : {"\xc3\xa9", "\xc2\xa0", "\xe2\x80\xa8", "\xe6\x97\xa5", "\xf0\x9f\x92\xbb"})
      a.emplace_back(m);
    return a;
  }();
  // Makes min to min+19 characters. The host id and token need at least one, as empty ones are
  // refused, while a relay may be just its scheme. Blanks at the end of a token survive because
  // format escapes them before parse trims the code.
  auto text = [&](std::size_t min) {
    std::string s;
    std::size_t n = min + pick(20);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(alphabet.size())];
    return s;
  };
  for (int i = 0; i < 500; ++i) {
    Offer o;
    o.relay = (pick(2) ? "ws://" : "wss://") + text(0);
    o.host_id = text(1);
    o.dial_token = text(1);
    for (auto& b : o.host_key) b = static_cast<std::uint8_t>(pick(256));
    for (auto& b : o.secret) b = static_cast<std::uint8_t>(pick(256));
    std::string formatted = o.format();
    auto back = Offer::parse(formatted);
    ASSERT_TRUE(back.has_value()) << back.error().text() << " for " << describe(o);
    ASSERT_EQ(*back, o);
    // Nothing in a formatted code needs quoting in a URL or a QR text.
    for (char c : formatted) {
      auto u = static_cast<unsigned char>(c);
      ASSERT_TRUE(u > 0x20 && u < 0x7f) << describe(o);
    }
  }
}

// format() escapes whatever it is given; the reader then refuses a control
// character in the part that holds it.
TEST(OfferFormat, ControlCharactersAreEscapedThenRefused) {
  // Names the field by pointer to member next to the letter its error must carry, so one loop
  // covers the three text fields.
  struct Case {
    std::string Offer::*field;
    char letter;
  };
  for (auto [field, letter] : {Case{&Offer::relay, 'r'}, Case{&Offer::host_id, 'h'},
                               Case{&Offer::dial_token, 't'}}) {
    for (char c : {'\n', '\r', '\0', '\x1b', '\x7f'}) {
      Offer o = good_offer();
      (o.*field).push_back(c);
      std::string formatted = o.format();
      EXPECT_EQ(formatted.find(c), std::string::npos);
      auto got = Offer::parse(formatted);
      ASSERT_FALSE(got.has_value()) << letter << int(c);
      EXPECT_EQ(got.error(), Error::damaged(letter));
    }
  }
}

TEST(Offer, ComparesKeysAsBytes) {
  Offer a = good_offer();
  Offer b = a;
  EXPECT_EQ(a, b);
  // One bit in the last byte of the key, and below the top bit in the first byte of the secret: a
  // comparison that stops early or drops bits would miss one of them.
  b.host_key[31] ^= 1;
  EXPECT_NE(a, b);
  b = a;
  b.secret[0] ^= 0x80;
  EXPECT_NE(a, b);
}

TEST(Offer, DescribeHidesSecretAndToken) {
  Offer o = good_offer();
  // A long token unlike the other fields, because the short "tok" could turn up in the text by
  // chance.
  o.dial_token = "very-secret-dial-token";
  std::string d = describe(o);
  EXPECT_THAT(d, ::testing::HasSubstr("wss://relay.example/r"));
  EXPECT_THAT(d, ::testing::HasSubstr("host-1"));
  EXPECT_THAT(d, ::testing::HasSubstr(kKey));
  EXPECT_THAT(d, ::testing::Not(::testing::HasSubstr(kSecret)));
  EXPECT_THAT(d, ::testing::Not(::testing::HasSubstr("very-secret-dial-token")));
  EXPECT_THAT(d, ::testing::HasSubstr("<redacted>"));
}

struct CutCase {
  const char* what;
  std::string label;
  std::size_t want_label_bytes;
};

TEST(Claim, LabelIsCutAtACharacterBoundary) {
  const std::string a63(63, 'a');
  const std::string a62(62, 'a');
  const std::string a61(61, 'a');
  // The limit is 64 bytes, and a character that would cross it is dropped whole: 63 letters and a
  // 3-byte character are 66 bytes, so 63 remain, while 61 and 3 make 64 and stay. Stray bytes
  // count one each, and an unfinished character that ends at 64 is left in, so encode does not
  // refuse a label that is not valid UTF-8.
  const CutCase cases[] = {
      {"empty", "", 0},
      {"64 ASCII bytes kept whole", std::string(64, 'x'), 64},
      {"65 ASCII bytes cut to 64", std::string(65, 'x'), 64},
      {"70 ASCII bytes cut to 64", std::string(70, 'x'), 64},
      {"2-byte letter ending at 64", a62 + "\xc3\xa9", 64},
      {"2-byte letter crossing 64", a63 + "\xc3\xa9", 63},
      {"3-byte letter crossing 64 after 1", a63 + "\xe6\x97\xa5", 63},
      {"3-byte letter crossing 64 after 2", a62 + "\xe6\x97\xa5", 62},
      {"3-byte letter ending at 64", a61 + "\xe6\x97\xa5", 64},
      {"4-byte character crossing 64", a61 + "\xf0\x9f\x92\xbb", 61},
      {"4-byte character crossing 64 after 1", a63 + "\xf0\x9f\x92\xbb" "b", 63},
      {"only 2-byte letters", [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\xc3\xa9";
         return s;
       }(), 64},
      {"stray continuation bytes count one each", std::string(70, '\x80'), 64},
      {"cut-short character at 64", a63 + "\xc3", 64},
  };
  std::uint8_t secret[16];
  for (int i = 0; i < 16; ++i) secret[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Claim::encode(secret, c.label);
    ASSERT_TRUE(got.has_value());
    // 5 bytes of "pair1" and 16 of secret come before the label, which starts at 21 and runs to
    // the end without a length of its own.
    ASSERT_EQ(got->size(), 21 + c.want_label_bytes);
    EXPECT_EQ(std::string(got->begin(), got->begin() + 5), "pair1");
    EXPECT_TRUE(std::equal(secret, secret + 16, got->begin() + 5));
    EXPECT_EQ(std::string(got->begin() + 21, got->end()), c.label.substr(0, c.want_label_bytes));
  }
}

TEST(Claim, RefusesASecretThatIsNot16Bytes) {
  // One byte longer than a secret, so that the span of 17 stays inside the vector.
  std::vector<std::uint8_t> secret(17, 1);
  for (std::size_t n : {0u, 15u, 17u}) {
    auto got = Claim::encode(std::span(secret.data(), n), "phone");
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error().text(), "the pairing secret is damaged");
  }
  auto ok = Claim::encode(std::span(secret.data(), 16), "phone");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 26u);
}

TEST(Claim, DecodeReadsWhatEncodeWrote) {
  std::uint8_t secret[16];
  for (int i = 0; i < 16; ++i) secret[i] = static_cast<std::uint8_t>(0x10 + i);
  const std::string labels[] = {"", "phone \xc2\xb7 browser", std::string(64, 'x')};
  for (const auto& label : labels) {
    auto bytes = Claim::encode(secret, label);
    ASSERT_TRUE(bytes.has_value());
    auto read = Claim::decode(*bytes);
    ASSERT_TRUE(read.has_value()) << label;
    EXPECT_TRUE(std::equal(secret, secret + 16, read->secret.begin()));
    EXPECT_EQ(read->label, label);
  }
}

TEST(Claim, DecodeRefusesWhatIsNoClaim) {
  // Builds raw bytes, so that a case can have any magic, secret length or label. Each non-empty
  // case departs from a good claim in one point: 15 bytes of secret and no label make 20 bytes,
  // one short of the smallest claim.
  auto claim = [](std::string_view magic, std::size_t secret_len, std::string_view label) {
    std::vector<std::uint8_t> b(magic.begin(), magic.end());
    b.insert(b.end(), secret_len, 0x42);
    b.insert(b.end(), label.begin(), label.end());
    return b;
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"another magic", claim("pair2", 16, "phone")},
      {"secret cut short", claim("pair1", 15, "")},
      {"label over 64 bytes", claim("pair1", 16, std::string(65, 'x'))},
      {"label not UTF-8", claim("pair1", 16, "ph\xc3one")},
      {"label with a line feed", claim("pair1", 16, "ph\none")},
      {"label with a NUL", claim("pair1", 16, std::string("ph\0one", 6))},
  };
  for (const auto& c : cases) EXPECT_FALSE(Claim::decode(c.bytes).has_value()) << c.what;
}

TEST(Claim, HexSecret) {
  auto ok = Claim::encode_hex(kSecret, "phone \xc2\xb7 browser");
  ASSERT_TRUE(ok.has_value());
  auto want_secret = *hex::decode(kSecret);
  EXPECT_TRUE(std::equal(want_secret.begin(), want_secret.end(), ok->begin() + 5));
  // 30 and 34 digits are valid hex of the wrong length, zz is not hex and the last is empty; all
  // four give the same error text, which does not repeat the input.
  for (std::string bad : {kSecret.substr(0, 30), kSecret + "00", std::string("zz") + kSecret.substr(2),
                          std::string()}) {
    auto got = Claim::encode_hex(bad, "phone");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().text(), "the pairing secret is damaged");
  }
}

}  // namespace
}  // namespace velbrook::pairing
