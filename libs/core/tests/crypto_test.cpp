// Known answers of the backend's primitives: RFC 7748 (X25519), the GCM
// paper's AES-256 cases, FIPS 180 (SHA-256) and RFC 4231 (HMAC-SHA-256).
#include "velbrook/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "velbrook/hex.h"

namespace velbrook::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not fit a function
// that returns one. Bad hex marks the test as failed and yields an empty vector, and the caller
// carries on with that.
Bytes h(std::string_view text) {
  auto b = hex::decode(text);
  EXPECT_TRUE(b) << text;
  return b.value_or(Bytes{});
}

// The characters as bytes, with no terminating zero, so that sizes match the published messages.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Results are compared as hex text, which makes a mismatch readable in the log. The expected
// strings are lower case, so the comparison depends on hex::encode writing lower case too.
std::string x(const std::uint8_t* p, std::size_t n) { return hex::encode({p, n}); }

// Inputs and result of one scalar multiplication, as hex of 32 bytes (64 digits) in the byte order
// in which the RFC prints them.
struct X25519Case {
  const char* name;
  const char* scalar;
  const char* u;
  const char* out;
};

TEST(Crypto, X25519KnownAnswers) {
  // The last two rows are the two sides of one key exchange: different scalars and points, but the
  // same expected output, which is the shared secret.
  const X25519Case cases[] = {
      {"rfc7748 5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"rfc7748 5.2 second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {"rfc7748 6.1 alice with bob",
       "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"rfc7748 6.1 bob with alice",
       "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto k = h(c.scalar), u = h(c.u);
    std::uint8_t out[32];
    // ASSERT rather than EXPECT, since out holds nothing worth comparing if the call fails.
    ASSERT_TRUE(x25519(out, k.data(), u.data())) << c.name;
    EXPECT_EQ(x(out, 32), c.out) << c.name;
  }
}

TEST(Crypto, X25519PublicKeysAndIteration) {
  // These are the two private keys of the exchange in the previous test. Each public key here is
  // the u that the other side used there, so the two tests check one another's data.
  struct {
    const char* priv;
    const char* pub;
  } pairs[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& p : pairs) {
    auto k = h(p.priv);
    std::uint8_t out[32];
    ASSERT_TRUE(x25519_public(out, k.data()));
    EXPECT_EQ(x(out, 32), p.pub);
  }

  // RFC 7748 5.2: k = u = 9, then k, u = X25519(k, u), k.
  std::uint8_t k[32] = {9}, u[32] = {9}, r[32];
  // An ASSERT inside a lambda leaves only the lambda, so a failed step is reported but the test
  // goes on.
  auto step = [&] {
    ASSERT_TRUE(x25519(r, k, u));
    // The old k must move into u before r overwrites k; in the other order both would end up
    // holding the new value and the iteration would go astray.
    std::memcpy(u, k, 32);
    std::memcpy(k, r, 32);
  };
  step();
  EXPECT_EQ(x(k, 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  // Starts at 1 because one step has already run: 1 + 999 makes the 1000 iterations that the
  // second RFC value belongs to.
  for (int i = 1; i < 1000; ++i) step();
  EXPECT_EQ(x(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Multiplying a low-order point by a clamped scalar gives all zeros whatever the private key is,
// so a shared secret made from one would be known to everybody. The call has to report failure for
// these inputs.
TEST(Crypto, X25519RefusesLowOrderPoints) {
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  auto k = h("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  for (const char* p : points) {
    auto u = h(p);
    std::uint8_t out[32];
    // Filled with a non-zero pattern so that the zeros expected below can only have been written
    // by x25519 itself.
    std::memset(out, 0xee, sizeof out);
    EXPECT_FALSE(x25519(out, k.data(), u.data())) << p;
    EXPECT_EQ(x(out, 32), std::string(64, '0')) << "no partial result for " << p;
  }
}

// One AES-256-GCM case in hex. cipher and tag are kept apart as published and joined by the tests,
// because the functions under test handle them as one buffer. An empty string means an empty
// input.
struct GcmCase {
  const char* name;
  const char* key;
  const char* iv;
  const char* ad;
  const char* plain;
  const char* cipher;
  const char* tag;
};

// Test cases 13 to 16 of "The Galois/Counter Mode of Operation (GCM)".
const GcmCase kGcm[] = {
    {"case 13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Runs each case four ways: seal and open with separate buffers, then seal and open within a
// single buffer.
TEST(Crypto, AesGcmKnownAnswers) {
  for (const auto& c : kGcm) {
    auto key = h(c.key), iv = h(c.iv), ad = h(c.ad), pt = h(c.plain);
    // The tag follows the ciphertext directly. In case 13 there is no plaintext, so the sealed
    // message is the 16-byte tag alone.
    const std::string want = std::string(c.cipher) + c.tag;
    Bytes sealed(pt.size() + kTagLen);
    ASSERT_TRUE(aes256gcm_seal(key.data(), iv.data(), ad.data(), ad.size(), pt.data(), pt.size(),
                               sealed.data()))
        << c.name;
    EXPECT_EQ(hex::encode(sealed), want) << c.name;

    // One byte more than the plaintext, so that data() points at real storage even in case 13,
    // where pt is empty. The spare byte is cut off again before the comparison.
    Bytes opened(pt.size() + 1);
    ASSERT_TRUE(aes256gcm_open(key.data(), iv.data(), ad.data(), ad.size(), sealed.data(),
                               sealed.size(), opened.data()))
        << c.name;
    opened.resize(pt.size());
    EXPECT_EQ(opened, pt) << c.name;

    // In place, as the seam allows.
    Bytes inplace = pt;
    // Makes room for the tag behind the plaintext; the call is still given pt.size() as the length
    // to encrypt.
    inplace.resize(pt.size() + kTagLen);
    ASSERT_TRUE(aes256gcm_seal(key.data(), iv.data(), ad.data(), ad.size(), inplace.data(),
                               pt.size(), inplace.data()));
    EXPECT_EQ(inplace, sealed) << c.name;
    ASSERT_TRUE(aes256gcm_open(key.data(), iv.data(), ad.data(), ad.size(), inplace.data(),
                               inplace.size(), inplace.data()));
    // Opening leaves the buffer at its sealed length, so the tag's space has to go before the
    // comparison with pt.
    inplace.resize(pt.size());
    EXPECT_EQ(inplace, pt) << c.name;
  }
}

// Changes one input at a time and leaves the others as they were, so a refusal can be put down to
// that one change.
TEST(Crypto, AesGcmOpenRefusesAnyChange) {
  // Case 16 is the one with additional data, which the bad_ad check below needs in order to have a
  // byte to flip.
  const GcmCase& c = kGcm[3];
  auto key = h(c.key), iv = h(c.iv), ad = h(c.ad);
  const Bytes sealed = h(std::string(c.cipher) + c.tag);
  Bytes out(sealed.size());
  // A flipped bit anywhere in ciphertext or tag, in the data bound with it,
  // in the nonce or in the key is refused.
  for (std::size_t i : {std::size_t{0}, std::size_t{30}, sealed.size() - 16, sealed.size() - 1}) {
    // A fresh copy for each position, so exactly one bit differs from the genuine message. With 60
    // bytes of ciphertext and 16 of tag, the positions are 0 and 30 in the ciphertext, then 60 and
    // 75, the first and last bytes of the tag.
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(aes256gcm_open(key.data(), iv.data(), ad.data(), ad.size(), bad.data(),
                                bad.size(), out.data()))
        << "byte " << i;
  }
  Bytes bad_ad = ad;
  bad_ad[0] ^= 0x80;
  EXPECT_FALSE(aes256gcm_open(key.data(), iv.data(), bad_ad.data(), bad_ad.size(), sealed.data(),
                              sealed.size(), out.data()));
  Bytes bad_iv = iv;
  // The last byte of the 12-byte nonce, so an implementation that ignored its tail would be
  // noticed; the key below is likewise changed in its last byte, 31.
  bad_iv[11] ^= 0x01;
  EXPECT_FALSE(aes256gcm_open(key.data(), bad_iv.data(), ad.data(), ad.size(), sealed.data(),
                              sealed.size(), out.data()));
  Bytes bad_key = key;
  bad_key[31] ^= 0x01;
  EXPECT_FALSE(aes256gcm_open(bad_key.data(), iv.data(), ad.data(), ad.size(), sealed.data(),
                              sealed.size(), out.data()));
  // Shorter than a tag.
  EXPECT_FALSE(aes256gcm_open(key.data(), iv.data(), nullptr, 0, sealed.data(), 15, out.data()));
}

TEST(Crypto, AesGcmKeysTakeTurnsOnOneThread) {
  // The backend keeps a key set up between messages; changing keys, or a
  // refused message, must never leave the wrong key in place.
  const GcmCase& a = kGcm[2];
  const GcmCase& b = kGcm[0];
  // The nonce and plaintext come from case 15 for both keys, so the key is the only thing that
  // differs between the calls.
  auto ka = h(a.key), kb = h(b.key), iv = h(a.iv), pt = h(a.plain);
  const Bytes want_a = h(std::string(a.cipher) + a.tag);
  Bytes out(pt.size() + kTagLen), back(pt.size());
  // The order within a round matters: seal with ka, refused open with kb, seal with kb, refused
  // open with ka, good open with ka. Repeating it also covers a seal that follows a successful
  // open under the same key.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(aes256gcm_seal(ka.data(), iv.data(), nullptr, 0, pt.data(), pt.size(), out.data()));
    EXPECT_EQ(out, want_a) << round;
    // The same message under the other key neither opens nor seals alike.
    EXPECT_FALSE(aes256gcm_open(kb.data(), iv.data(), nullptr, 0, out.data(), out.size(),
                                back.data()));
    // Sized like out, since the same plaintext is sealed. A stale ka left in place would make this
    // result equal want_a.
    Bytes other(out.size());
    ASSERT_TRUE(
        aes256gcm_seal(kb.data(), iv.data(), nullptr, 0, pt.data(), pt.size(), other.data()));
    EXPECT_NE(other, want_a);
    // After a refusal under the right key, the right message still opens.
    Bytes bad = out;
    // Byte 5 lies in the ciphertext. The key is right here, so the refusal comes from the tag
    // check alone.
    bad[5] ^= 1;
    EXPECT_FALSE(aes256gcm_open(ka.data(), iv.data(), nullptr, 0, bad.data(), bad.size(),
                                back.data()));
    ASSERT_TRUE(aes256gcm_open(ka.data(), iv.data(), nullptr, 0, out.data(), out.size(),
                               back.data()));
    // back was also the output buffer of the two refused calls, so this shows that the good open
    // filled it afresh.
    EXPECT_EQ(back, pt);
  }
}

TEST(Crypto, Sha256KnownAnswers) {
  // The lengths are chosen by the standard's examples to reach different padding: the 56-byte
  // message no longer fits one 64-byte block once the padding byte and 8-byte length are added,
  // and the million letters run through many blocks.
  struct {
    std::string msg;
    const char* digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const Bytes m = text(c.msg);
    std::uint8_t out[32];
    // The message may come in two parts; here the second is absent, given as null with length 0.
    ASSERT_TRUE(sha256(m.data(), m.size(), nullptr, 0, out));
    // Only the first 20 characters go into the failure text, which keeps the million-letter case
    // from flooding the log.
    EXPECT_EQ(x(out, 32), c.digest) << c.msg.substr(0, 20);
    // The two parts are hashed as one message wherever they are cut.
    for (std::size_t cut : {std::size_t{0}, m.size() / 3, m.size()}) {
      // Cuts at 0 and at the full size make one part empty. "abc" is also cut at 3 / 3 = 1, as "a"
      // and "bc"; for the empty message the three cuts coincide.
      ASSERT_TRUE(sha256(m.data(), cut, m.data() + cut, m.size() - cut, out));
      EXPECT_EQ(x(out, 32), c.digest) << "cut at " << cut;
    }
  }
}

TEST(Crypto, HmacSha256KnownAnswers) {
  // Keys and data are built in place, since several are one byte repeated. The 131-byte keys
  // exceed SHA-256's 64-byte block, so HMAC has to hash them first; the shorter ones are padded
  // instead.
  struct {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;
  } cases[] = {
      {"rfc4231 1", Bytes(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231 2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"rfc4231 4", h("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"rfc4231 6", Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"rfc4231 7", Bytes(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    std::uint8_t out[32];
    ASSERT_TRUE(hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), nullptr, 0,
                            out))
        << c.name;
    EXPECT_EQ(x(out, 32), c.mac) << c.name;
    // Halves the data, so "Hi There" goes in as 4 + 4 bytes and must give the same MAC as in one
    // piece.
    const std::size_t cut = c.data.size() / 2;
    ASSERT_TRUE(hmac_sha256(c.key.data(), c.key.size(), c.data.data(), cut, c.data.data() + cut,
                            c.data.size() - cut, out));
    EXPECT_EQ(x(out, 32), c.mac) << c.name << " in two parts";
  }
  // RFC 4231 case 5 is truncated to 128 bits.
  const Bytes key(20, 0x0c), data = text("Test With Truncation");
  std::uint8_t out[32];
  ASSERT_TRUE(hmac_sha256(key.data(), key.size(), data.data(), data.size(), nullptr, 0, out));
  // The function still writes 32 bytes; comparing the first 16 gives the 128 bits that the RFC
  // lists.
  EXPECT_EQ(x(out, 16), "a3b6167473100ee06e0c796c2955552b");
}

TEST(Crypto, DigestsMayWriteOverTheirInput) {
  // The handshake hashes its running hash into itself.
  Bytes m = text("abc");
  // The buffer must hold the 32-byte digest that replaces the message. The length passed below
  // stays 3, so the added zeros are not hashed.
  m.resize(32);
  ASSERT_TRUE(sha256(m.data(), 3, nullptr, 0, m.data()));
  EXPECT_EQ(hex::encode(m), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Bytes k(32, 0x0b);
  const Bytes d = text("Hi There");
  Bytes kk(k);
  // Output goes over the key. Only the first 20 of the 32 bytes count as key, which makes this RFC
  // 4231 case 1 with the same expected MAC, while the buffer is large enough for the result.
  ASSERT_TRUE(hmac_sha256(kk.data(), 20, d.data(), d.size(), nullptr, 0, kk.data()));
  EXPECT_EQ(hex::encode(kk), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

// Randomness has no known answer, so this checks for signs of a call that does nothing. Two
// genuine 64-byte draws would match with a chance of 1 in 2^512.
TEST(Crypto, RandomBytesFillAndDiffer) {
  Bytes a(64), b(64);
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // The vectors start out as zeros, so this fails if a was never written, which the comparison
  // with b alone could miss.
  EXPECT_NE(a, Bytes(64, 0));
  // Asking for no bytes has to succeed, even with a null pointer.
  EXPECT_TRUE(random_bytes(nullptr, 0));
}

}  // namespace
}  // namespace velbrook::crypto
