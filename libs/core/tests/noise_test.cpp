/*
 * Tests both ends of the Noise channel against each other: error texts, size limits, handshake,
 * transport messages, nonces and prologue bytes. open_session runs a whole handshake, in which the
 * responder accepts and answers the initiator's hello and the answer finishes the initiator, and
 * hands back one Channel for each end. Transport tests work on that pair, while tests of refused
 * hellos and answers build the steps by hand. Order matters throughout, because each direction
 * counts its own nonce and finish uses up its initiator.
 */
#include "velbrook/noise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "velbrook/crypto.h"
#include "velbrook/hex.h"

namespace velbrook::noise {
namespace {

// Gives a repeatable key whose bytes step by 7 and wrap past 255. Neighbouring seeds differ in
// each byte, which matters because X25519 ignores the low three bits of the first: 0x80 and 0x81
// count as the same first byte there, but the second bytes are 0x87 and 0x88.
Key key_of(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
// function that gives one. After a failure the zero key lets the test run on with the failure
// recorded.
Key public_of(const Key& priv) {
  auto kp = Keypair::from_private(priv);
  EXPECT_TRUE(kp);
  return kp ? kp->public_key : Key{};
}

Key key_hex(std::string_view text) {
  auto k = hex::decode_key(text);
  EXPECT_TRUE(k) << text;
  return k.value_or(Key{});
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string text_of(const Result<Bytes, Error>& r) { return r ? "ok" : r.error().message(); }

const Key kInitiatorStatic = key_of(0x10);
const Key kResponderStatic = key_of(0x80);

// Both ends of one session over the given prologue.
struct Session {
  Bytes hello;
  Bytes answer;
  Bytes payload_seen;
  Key initiator_seen{};
  // Both channels are set together as the last step of open_session, so both are filled or both
  // are empty. Tests must check them before use.
  std::optional<Channel> initiator;
  std::optional<Channel> responder;
};

Session open_session(std::span<const std::uint8_t> prologue = DIRECT_PROLOGUE,
                     std::span<const std::uint8_t> payload = {}) {
  Session s;
  auto started = Initiator::start_with(kInitiatorStatic, public_of(kResponderStatic), prologue,
                                       payload);
  // error() in the streamed text runs just when the check fails, so it is not called on a success.
  // Each step returns early, since the next one needs its value.
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return s;
  s.hello = started->hello;
  auto accepted = Responder::accept(kResponderStatic, prologue, s.hello);
  EXPECT_TRUE(accepted) << accepted.error().message();
  if (!accepted) return s;
  s.payload_seen = accepted->payload;
  s.initiator_seen = accepted->initiator_key;
  auto answered = std::move(accepted->responder).answer();
  EXPECT_TRUE(answered) << answered.error().message();
  if (!answered) return s;
  s.answer = answered->answer;
  auto channel = std::move(started->initiator).finish(s.answer);
  EXPECT_TRUE(channel) << channel.error().message();
  if (!channel) return s;
  s.initiator.emplace(std::move(*channel));
  s.responder.emplace(std::move(answered->channel));
  return s;
}

TEST(Noise, ErrorTexts) {
  // Decrypt, Input, DiffieHellman and Rng have fixed texts; the other four noise kinds append a
  // detail after a colon. The tables further down compare these same strings, so a new wording
  // must change there too.
  const std::pair<Error, const char*> cases[] = {
      {Error::noise(Failure::Decrypt), "noise: decrypt error"},
      {Error::noise(Failure::Input), "noise: input error"},
      {Error::noise(Failure::DiffieHellman), "noise: diffie-hellman error"},
      {Error::noise(Failure::Rng), "noise: RNG error"},
      {Error::noise(Failure::State, kNonceExhausted), "noise: state error: Exhausted"},
      {Error::noise(Failure::Pattern, "TooFewParameters"), "noise: pattern error: TooFewParameters"},
      {Error::noise(Failure::Initialization, "Kem"), "noise: initialization error: Kem"},
      {Error::noise(Failure::Prerequisite, "LocalPrivateKey"),
       "noise: prerequisite error: LocalPrivateKey"},
      {Error::plaintext_too_large(), "plaintext larger than MAX_PLAINTEXT"},
      {Error::no_static_key(), "the peer sent no static key"},
  };
  for (const auto& [e, want] : cases) {
    EXPECT_EQ(e.message(), want);
    EXPECT_EQ(to_string(e), want);
  }
  EXPECT_EQ(message(PrologueError::HostIdTooLong), "the host id is too long");
  EXPECT_EQ(message(PrologueError::ConnectionIdTooLong), "the connection id is too long");
}

TEST(Noise, HandshakeCarriesPayloadAndKeyBothWays) {
  const Bytes payload = bytes("grant: 42");
  Session s = open_session(DIRECT_PROLOGUE, payload);
  ASSERT_TRUE(s.initiator && s.responder);
  EXPECT_EQ(s.hello.size(), HELLO_OVERHEAD + payload.size());
  EXPECT_EQ(s.answer.size(), ANSWER_LEN);
  EXPECT_EQ(s.payload_seen, payload);
  EXPECT_EQ(s.initiator_seen, public_of(kInitiatorStatic));

  // Each direction has its own key and nonce.
  for (int round = 0; round < 3; ++round) {
    const Bytes up = bytes("up " + std::to_string(round));
    const Bytes down = bytes("down " + std::to_string(round));
    auto m1 = s.initiator->encrypt(up);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->size(), up.size() + TAG_LEN);
    auto p1 = s.responder->decrypt(*m1);
    ASSERT_TRUE(p1) << p1.error().message();
    EXPECT_EQ(*p1, up);
    auto m2 = s.responder->encrypt(down);
    ASSERT_TRUE(m2);
    auto p2 = s.initiator->decrypt(*m2);
    ASSERT_TRUE(p2) << p2.error().message();
    EXPECT_EQ(*p2, down);
    // A message never decrypts in the direction it was sent.
    EXPECT_FALSE(s.initiator->decrypt(*m1));
  }
  EXPECT_EQ(s.initiator->send_nonce(), 3u);
  EXPECT_EQ(s.responder->receive_nonce(), 3u);

  // The same plaintext twice gives different messages (the nonce moved on).
  auto a = s.initiator->encrypt(bytes("same"));
  auto b = s.initiator->encrypt(bytes("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(Noise, HelloPayloadLimit) {
  // A hello payload has its own limit of 1024 bytes, far below the 65519 of a transport message,
  // and both refusals share one error text.
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "ok"}, {1024, "ok"}, {1025, "plaintext larger than MAX_PLAINTEXT"},
      {65535, "plaintext larger than MAX_PLAINTEXT"}};
  for (const auto& [size, want] : cases) {
    const Bytes payload(size, 0x5a);
    auto started = Initiator::start_with(kInitiatorStatic, public_of(kResponderStatic),
                                         DIRECT_PROLOGUE, payload);
    EXPECT_EQ(started ? "ok" : started.error().message(), want) << size;
    if (!started) continue;
    EXPECT_EQ(started->hello.size(), HELLO_OVERHEAD + size);
    auto accepted = Responder::accept(kResponderStatic, DIRECT_PROLOGUE, started->hello);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->payload, payload);
  }
}

TEST(Noise, TransportSizes) {
  // Each message is its plaintext plus a 16-byte tag, so 65519 bytes of plaintext fill the 65535
  // that one Noise message may have, and one byte more is refused.
  struct Case {
    std::size_t plaintext;
    std::size_t message;  // 0: refused
  } cases[] = {{0, 16}, {1, 17}, {MAX_PLAINTEXT, 65535}, {MAX_PLAINTEXT + 1, 0}, {200000, 0}};
  Session s = open_session();
  ASSERT_TRUE(s.initiator && s.responder);
  for (const auto& c : cases) {
    const Bytes pt(c.plaintext, 0xa5);
    auto m = s.initiator->encrypt(pt);
    if (c.message == 0) {
      ASSERT_FALSE(m) << c.plaintext;
      EXPECT_EQ(m.error().message(), "plaintext larger than MAX_PLAINTEXT");
      continue;
    }
    ASSERT_TRUE(m) << c.plaintext;
    EXPECT_EQ(m->size(), c.message);
    auto back = s.responder->decrypt(*m);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, pt);
  }
  // Refused plaintexts did not use up a nonce.
  EXPECT_EQ(s.initiator->send_nonce(), 3u);
}

TEST(Noise, RefusedMessagesLeaveTheChannelAsItWas) {
  Session s = open_session();
  ASSERT_TRUE(s.initiator && s.responder);
  auto good = s.initiator->encrypt(bytes("the one that counts"));
  ASSERT_TRUE(good);
  // The 19 bytes of text and the tag make 35 bytes, so index 0 lies in the ciphertext and the last
  // byte in the tag. Dropping a byte shifts where the tag is read from, so truncation fails the
  // same check.
  Bytes flipped_tag = *good;
  flipped_tag.back() ^= 0x01;
  Bytes flipped_body = *good;
  flipped_body[0] ^= 0x80;
  Bytes truncated(good->begin(), good->end() - 1);

  // Fewer than 16 bytes cannot hold a tag, and that counts as a decrypt error; the input error is
  // for a message above 65535 bytes.
  const std::pair<Bytes, const char*> cases[] = {
      {Bytes{}, "noise: decrypt error"},
      {Bytes(15, 0), "noise: decrypt error"},
      {Bytes(16, 0), "noise: decrypt error"},
      {Bytes(65536, 0), "noise: input error"},
      {flipped_tag, "noise: decrypt error"},
      {flipped_body, "noise: decrypt error"},
      {truncated, "noise: decrypt error"},
  };
  for (const auto& [message, want] : cases) {
    EXPECT_EQ(text_of(s.responder->decrypt(message)), want) << message.size();
    // If a refused message moved the nonce, the real message, sealed at nonce 0, could no longer
    // open.
    EXPECT_EQ(s.responder->receive_nonce(), 0u);
  }
  auto pt = s.responder->decrypt(*good);
  ASSERT_TRUE(pt) << pt.error().message();
  EXPECT_EQ(*pt, bytes("the one that counts"));
  EXPECT_EQ(s.responder->receive_nonce(), 1u);
}

TEST(Noise, MessagesMustArriveInOrder) {
  Session s = open_session();
  ASSERT_TRUE(s.initiator && s.responder);
  auto m1 = s.initiator->encrypt(bytes("first"));
  auto m2 = s.initiator->encrypt(bytes("second"));
  ASSERT_TRUE(m1 && m2);
  // The messages carry no number, so the receiver tries its own count. m2 was sealed at 1 and
  // fails while the count is 0; m1 opens and raises it to 1; m1 then fails at 1, and m2 opens.
  EXPECT_EQ(text_of(s.responder->decrypt(*m2)), "noise: decrypt error");
  EXPECT_EQ(text_of(s.responder->decrypt(*m1)), "ok");
  EXPECT_EQ(text_of(s.responder->decrypt(*m1)), "noise: decrypt error");  // replay
  EXPECT_EQ(text_of(s.responder->decrypt(*m2)), "ok");
}

TEST(Noise, NonceAtItsMaximumRefusesFurtherMessages) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Session s = open_session();
  ASSERT_TRUE(s.initiator && s.responder);
  // The arguments are the send nonce and then the receive nonce. Both ends of the direction under
  // test start at 2^64-2, the last nonce that may seal a message; the Noise protocol holds back
  // 2^64-1.
  testing::set_nonces(*s.initiator, kMax - 1, 0);
  testing::set_nonces(*s.responder, 0, kMax - 1);

  auto last = s.initiator->encrypt(bytes("last"));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(s.initiator->send_nonce(), kMax);
  EXPECT_EQ(text_of(s.initiator->encrypt(bytes("one more"))), "noise: state error: Exhausted");
  EXPECT_EQ(text_of(s.initiator->encrypt({})), "noise: state error: Exhausted");

  auto pt = s.responder->decrypt(*last);
  ASSERT_TRUE(pt) << pt.error().message();
  EXPECT_EQ(*pt, bytes("last"));
  EXPECT_EQ(text_of(s.responder->decrypt(*last)), "noise: state error: Exhausted");
  // The count is checked before the message, so junk gets the same state error and not a decrypt
  // error.
  EXPECT_EQ(text_of(s.responder->decrypt(Bytes(20, 0))), "noise: state error: Exhausted");

  // The nonce travels big-endian in the last eight bytes: a message sealed
  // at 2^64-2 does not open at 0.
  testing::set_nonces(*s.responder, 0, 0);
  EXPECT_EQ(text_of(s.responder->decrypt(*last)), "noise: decrypt error");
}

TEST(Noise, ChannelsMoveButNeverCopy) {
  // A copied channel would have the same key and nonce as its source, and two messages sealed
  // under one nonce break the cipher, so this is checked at compile time.
  static_assert(!std::is_copy_constructible_v<Channel>);
  static_assert(!std::is_copy_assignable_v<Channel>);
  Session s = open_session();
  ASSERT_TRUE(s.initiator && s.responder);
  auto m = s.initiator->encrypt(bytes("before the move"));
  ASSERT_TRUE(m);
  Channel moved = std::move(*s.initiator);
  EXPECT_EQ(moved.send_nonce(), 1u);
  // The old place cannot seal again under a nonce the new one will use.
  EXPECT_EQ(text_of(s.initiator->encrypt(bytes("stale"))), "noise: state error: Exhausted");
  EXPECT_EQ(text_of(s.initiator->decrypt(*m)), "noise: state error: Exhausted");
  auto next = moved.encrypt(bytes("after the move"));
  ASSERT_TRUE(next);
  EXPECT_EQ(text_of(s.responder->decrypt(*m)), "ok");
  EXPECT_EQ(text_of(s.responder->decrypt(*next)), "ok");
}

TEST(Noise, AcceptRefusesHellosThatDoNotMatch) {
  const Bytes relay = *prologue("host-7", "conn-1");
  const Bytes other_host = *prologue("host-8", "conn-1");
  const Bytes other_conn = *prologue("host-7", "conn-2");
  auto started = Initiator::start_with(kInitiatorStatic, public_of(kResponderStatic), relay,
                                       bytes("payload"));
  ASSERT_TRUE(started);
  const Bytes& hello = started->hello;
  // Offsets follow the layout of the hello: 32 bytes of ephemeral key, 48 of sealed static key,
  // then the sealed payload and its tag. The 7 bytes of "payload" make it 103 bytes long, so 3
  // falls in the first part, 40 in the second, size-20 = 83 in the payload text and size-1 = 102
  // in the tag.
  auto flip = [&](std::size_t i) {
    Bytes b = hello;
    b[i] ^= 0x01;
    return b;
  };
  // Cuts at 31 and 79 end one byte short of a fixed part and give an input error. A cut at 95
  // leaves 15 bytes where the payload tag needs 16, and that counts as a decrypt error. n must not
  // pass the hello's length.
  auto cut = [&](std::size_t n) { return Bytes(hello.begin(), hello.begin() + n); };

  struct Case {
    const char* name;
    Key responder;
    Bytes prologue;
    Bytes hello;
    const char* want;
  } cases[] = {
      {"as sent", kResponderStatic, relay, hello, "ok"},
      {"other host id", kResponderStatic, other_host, hello, "noise: decrypt error"},
      {"other connection id", kResponderStatic, other_conn, hello, "noise: decrypt error"},
      {"direct prologue", kResponderStatic, Bytes(DIRECT_PROLOGUE.begin(), DIRECT_PROLOGUE.end()),
       hello, "noise: decrypt error"},
      {"wrong responder key", key_of(0x81), relay, hello, "noise: decrypt error"},
      {"ephemeral changed", kResponderStatic, relay, flip(3), "noise: decrypt error"},
      {"sealed static key changed", kResponderStatic, relay, flip(40), "noise: decrypt error"},
      {"payload changed", kResponderStatic, relay, flip(hello.size() - 20), "noise: decrypt error"},
      {"tag changed", kResponderStatic, relay, flip(hello.size() - 1), "noise: decrypt error"},
      {"empty", kResponderStatic, relay, Bytes{}, "noise: input error"},
      {"no full ephemeral", kResponderStatic, relay, cut(31), "noise: input error"},
      {"no full static key", kResponderStatic, relay, cut(79), "noise: input error"},
      {"no payload tag", kResponderStatic, relay, cut(95), "noise: decrypt error"},
      {"over the message limit", kResponderStatic, relay, Bytes(65536, 1), "noise: input error"},
  };
  // A different prologue is not recognised as such: both ends hash theirs, and the sealed parts
  // then fail to open. So a mismatch of host id, connection id or responder key ends in the same
  // decrypt error.
  for (const auto& c : cases) {
    auto r = Responder::accept(c.responder, c.prologue, c.hello);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want) << c.name;
  }
}

TEST(Noise, FinishRefusesAnswersThatDoNotMatch) {
  // One initiator per case, since finish consumes it.
  auto begin = [] {
    auto started = Initiator::start_with(kInitiatorStatic, public_of(kResponderStatic),
                                         DIRECT_PROLOGUE, {});
    EXPECT_TRUE(started);
    return std::move(*started);
  };
  auto answer_for = [](const Bytes& hello) {
    auto accepted = Responder::accept(kResponderStatic, DIRECT_PROLOGUE, hello);
    EXPECT_TRUE(accepted);
    auto answered = std::move(accepted->responder).answer();
    EXPECT_TRUE(answered);
    return answered->answer;
  };

  // An answer is 32 bytes of ephemeral key and the 16-byte tag of an empty payload, 48 in all, so
  // index 47 is the last byte of the tag. Cut to 47 it lacks part of the tag, a decrypt error; cut
  // to 31 it lacks part of the key, an input error.
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& answer)> change;
    const char* want;
  } cases[] = {
      {"as sent", [](const Bytes& a) { return a; }, "ok"},
      {"ephemeral changed",
       [](Bytes a) {
         a[0] ^= 0x02;
         return a;
       },
       "noise: decrypt error"},
      {"tag changed",
       [](Bytes a) {
         a[47] ^= 0x01;
         return a;
       },
       "noise: decrypt error"},
      {"short of its tag", [](const Bytes& a) { return Bytes(a.begin(), a.begin() + 47); },
       "noise: decrypt error"},
      {"short of its ephemeral", [](const Bytes& a) { return Bytes(a.begin(), a.begin() + 31); },
       "noise: input error"},
      {"over the message limit", [](const Bytes&) { return Bytes(65536, 1); },
       "noise: input error"},
  };
  for (const auto& c : cases) {
    auto st = begin();
    auto channel = std::move(st.initiator).finish(c.change(answer_for(st.hello)));
    EXPECT_EQ(channel ? "ok" : channel.error().message(), c.want) << c.name;
  }

  // The answer to another hello does not finish this handshake.
  auto mine = begin();
  auto theirs = begin();
  // Both hellos use the same static keys and prologue, so what tells them apart is the fresh
  // ephemeral key of each.
  auto r = std::move(mine.initiator).finish(answer_for(theirs.hello));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "noise: decrypt error");
  // A spent handshake stays spent.
  auto again = std::move(mine.initiator).finish(answer_for(mine.hello));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "noise: state error: HandshakeAlreadyFinished");
}

// Points of small order on Curve25519 and their non-canonical forms; X25519
// with any of them gives the all-zero value.
const char* const kLowOrder[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(Noise, LowOrderKeysAreRefusedOnBothSides) {
  for (const char* point : kLowOrder) {
    const Key low = key_hex(point);

    // The initiator told to reach a responder whose key is such a point.
    auto started = Initiator::start_with(kInitiatorStatic, low, DIRECT_PROLOGUE, {});
    ASSERT_FALSE(started) << point;
    EXPECT_EQ(started.error().message(), "noise: diffie-hellman error") << point;

    // The responder handed a hello whose ephemeral key is such a point.
    Bytes hello(low.begin(), low.end());
    // Filled to full length so that the length checks pass. The error text then shows that the key
    // exchange failed before the filler was tried as ciphertext, which would give a decrypt error.
    hello.resize(HELLO_OVERHEAD, 0x33);
    auto accepted = Responder::accept(kResponderStatic, DIRECT_PROLOGUE, hello);
    ASSERT_FALSE(accepted) << point;
    EXPECT_EQ(accepted.error().message(), "noise: diffie-hellman error") << point;

    // The initiator handed an answer whose ephemeral key is such a point.
    auto st = Initiator::start_with(kInitiatorStatic, public_of(kResponderStatic),
                                    DIRECT_PROLOGUE, {});
    ASSERT_TRUE(st);
    Bytes answer(low.begin(), low.end());
    answer.resize(ANSWER_LEN, 0x44);
    auto finished = std::move(st->initiator).finish(answer);
    ASSERT_FALSE(finished) << point;
    EXPECT_EQ(finished.error().message(), "noise: diffie-hellman error") << point;
  }
}

TEST(Noise, PrologueBytes) {
  // Each field is a two-byte big-endian length and then its bytes: 2+8, 2+4, 2+6 and 2+6 make 32.
  // The first 16 bytes stay the same and the two ids follow. The lengths keep the ids "ab" and "c"
  // apart from "a" and "bc".
  const Bytes direct = {0x00, 0x08, 'v', 'e', 'l', 'b', 'r', 'o', 'o', 'k', 0x00, 0x04, 0x00,
                        0x00, 0x00, 0x01, 0x00, 0x06, 'd', 'i', 'r', 'e', 'c', 't', 0x00, 0x06,
                        'd',  'i',  'r', 'e', 'c', 't'};
  ASSERT_EQ(direct.size(), 32u);
  EXPECT_EQ(Bytes(DIRECT_PROLOGUE.begin(), DIRECT_PROLOGUE.end()), direct);
  EXPECT_EQ(Bytes(direct_prologue().begin(), direct_prologue().end()), direct);

  const std::string longest(65535, 'h');
  const std::string too_long(65536, 'h');
  // Lengths count bytes, not characters: the host id 68 c3 a9 is two characters and gives 00 03.
  // An id of 65536 bytes does not fit two length bytes, and when both are too long the host id is
  // reported.
  struct Case {
    std::string host;
    std::string conn;
    std::string want;  // hex of the prologue, or the error text
  } cases[] = {
      {"direct", "direct", hex::encode(direct)},
      {"", "", "000876656c62726f6f6b00040000000100000000"},
      {"h\xc3\xa9", "c1", "000876656c62726f6f6b000400000001000368c3a900026331"},
      {too_long, "c", "the host id is too long"},
      {"h", too_long, "the connection id is too long"},
      {too_long, too_long, "the host id is too long"},
  };
  for (const auto& c : cases) {
    auto p = prologue(c.host, c.conn);
    EXPECT_EQ(p ? hex::encode(*p) : std::string(message(p.error())), c.want)
        << c.host.size() << "/" << c.conn.size();
  }

  // The longest id still fits, with its length as ff ff.
  auto p = prologue(longest, longest);
  ASSERT_TRUE(p);
  // 16 fixed bytes, 4 length bytes and both ids. The host id starts at 18, so the second length is
  // at 18+65535.
  ASSERT_EQ(p->size(), 16 + 4 + 2 * 65535u);
  EXPECT_EQ((*p)[16], 0xff);
  EXPECT_EQ((*p)[17], 0xff);
  EXPECT_EQ((*p)[18 + 65535], 0xff);
  EXPECT_EQ((*p)[19 + 65535], 0xff);
}

TEST(Noise, KeypairsAreFreshAndConsistent) {
  auto a = Keypair::generate();
  auto b = Keypair::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_NE(a->public_key, b->public_key);
  std::uint8_t pub[32];
  ASSERT_TRUE(crypto::x25519_public(pub, a->private_key.data()));
  EXPECT_EQ(0, std::memcmp(pub, a->public_key.data(), 32));

  // A generated pair works as a static key on either side.
  auto st = Initiator::start_with(a->private_key, b->public_key, DIRECT_PROLOGUE, {});
  ASSERT_TRUE(st);
  auto acc = Responder::accept(b->private_key, DIRECT_PROLOGUE, st->hello);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->initiator_key, a->public_key);
}

TEST(Noise, FixedEphemeralKeysGiveFixedTranscripts) {
  const Key e1 = key_of(0x31), e2 = key_of(0x32);
  // Runs a whole handshake and gives both messages as hex with a slash between them, which cannot
  // be taken for a hex digit. Calling finish makes each run also prove that the two ends agree.
  auto run = [&](const Key& ie, const Key& re) {
    auto st = testing::start_with_ephemeral(kInitiatorStatic, public_of(kResponderStatic),
                                            DIRECT_PROLOGUE, bytes("p"), ie);
    EXPECT_TRUE(st);
    auto acc = Responder::accept(kResponderStatic, DIRECT_PROLOGUE, st->hello);
    EXPECT_TRUE(acc);
    auto ans = testing::answer_with_ephemeral(std::move(acc->responder), re);
    EXPECT_TRUE(ans);
    EXPECT_TRUE(std::move(st->initiator).finish(ans->answer));
    return hex::encode(st->hello) + "/" + hex::encode(ans->answer);
  };
  const std::string first = run(e1, e2);
  EXPECT_EQ(run(e1, e2), first);
  // Just the initiator's ephemeral key changes here, and that alone must give other bytes.
  EXPECT_NE(run(e2, e2), first);
  // The hello opens with the ephemeral public key in the clear.
  EXPECT_EQ(first.substr(0, 64), hex::encode(public_of(e1)));
  EXPECT_EQ(first.substr(first.find('/') + 1, 64), hex::encode(public_of(e2)));
}

}  // namespace
}  // namespace velbrook::noise
