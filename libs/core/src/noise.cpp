// Noise_IK_25519_AESGCM_SHA256 as the Noise Protocol Framework (revision 34)
// defines it, on the primitives of crypto.h:
//
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se
//
// HASH is SHA-256, HKDF is built from HMAC-SHA-256, the AESGCM nonce is four
// zero bytes and the 64-bit big-endian counter.
#include "velbrook/noise.h"

#include <cstring>
#include <limits>

#include "velbrook/crypto.h"

namespace velbrook::noise {
namespace {

// The counter value that is not used for a message. A state that has reached it refuses to seal or
// open, which Channel::spend also uses to disable a channel.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

using Sym = detail::Symmetric;

void wipe_bytes(void* p, std::size_t n) {
  // volatile so that the stores are not dropped as dead.
  volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

// A pointer the primitives may be handed for an empty buffer.
const std::uint8_t* data_or_empty(std::span<const std::uint8_t> s) {
  // An empty span may hold a null pointer, so the primitives get the address of a static byte
  // together with length zero.
  static const std::uint8_t kEmpty[1] = {0};
  return s.empty() ? kEmpty : s.data();
}

void nonce_bytes(std::uint64_t n, std::uint8_t out[crypto::kNonceLen]) {
  std::memset(out, 0, 4);
  // Writes the counter with its highest byte first after the four zero bytes: for n = 258 the last
  // two bytes are 1 and 2.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
}

Error dh_error() { return Error::noise(Failure::DiffieHellman); }
Error input_error() { return Error::noise(Failure::Input); }
Error decrypt_error() { return Error::noise(Failure::Decrypt); }
Error exhausted() { return Error::noise(Failure::State, kNonceExhausted); }
Error finished() { return Error::noise(Failure::State, kHandshakeFinished); }

bool dh(Key& out, const Key& priv, const Key& pub) {
  return crypto::x25519(out.data(), priv.data(), pub.data());
}

bool public_of(Key& out, const Key& priv) { return crypto::x25519_public(out.data(), priv.data()); }

// HKDF(ck, ikm) with two outputs.
bool hkdf2(const Key& ck, std::span<const std::uint8_t> ikm, Key& out1, Key& out2) {
  std::uint8_t temp[32];
  const std::uint8_t one = 0x01, two = 0x02;
  // The first HMAC condenses ck and ikm into temp. The first output is then HMAC(temp, 01), and
  // the second is HMAC(temp, first output, 02), so out1 has to be complete before out2 is
  // computed. A failed step skips the rest, but temp is wiped either way.
  bool ok = crypto::hmac_sha256(ck.data(), ck.size(), data_or_empty(ikm), ikm.size(), nullptr, 0,
                                temp) &&
            crypto::hmac_sha256(temp, 32, &one, 1, nullptr, 0, out1.data()) &&
            crypto::hmac_sha256(temp, 32, out1.data(), out1.size(), &two, 1, out2.data());
  wipe_bytes(temp, sizeof temp);
  return ok;
}

void init_symmetric(Sym& s) {
  // The name is shorter than HASHLEN, so h is the name padded with zeros.
  static_assert(PROTOCOL_NAME.size() <= 32);
  // Clears key, counter and flag as well, so that the handshake starts without a cipher key until
  // the first mix_key.
  s = Sym{};
  std::memcpy(s.h.data(), PROTOCOL_NAME.data(), PROTOCOL_NAME.size());
  s.ck = s.h;
}

bool mix_hash(Sym& s, std::span<const std::uint8_t> data) {
  // The digest goes into a separate key because s.h is also the input, and so that a failed hash
  // leaves the state unchanged.
  Key h;
  if (!crypto::sha256(s.h.data(), s.h.size(), data_or_empty(data), data.size(), h.data()))
    return false;
  s.h = h;
  return true;
}

bool mix_key(Sym& s, const Key& ikm) {
  // Both outputs are written to locals first: s.ck is an input of the derivation, and a failure
  // must not leave the state with only one of them replaced.
  Key ck, k;
  if (!hkdf2(s.ck, ikm, ck, k)) return false;
  s.ck = ck;
  s.k = k;
  s.has_key = true;
  // The counter may restart only because the key is new; resetting it under the same key would
  // repeat nonces, which breaks AES-GCM.
  s.n = 0;
  wipe_bytes(k.data(), k.size());
  return true;
}

// Failure of a hash, which no backend should produce; reported as the
// framework would report a broken handshake state.
Error hash_error() { return Error::noise(Failure::State, "HashFailed"); }

// MixKey(DH(priv, pub)).
Result<void, Error> mix_dh(Sym& s, const Key& priv, const Key& pub) {
  Key shared;
  bool ok = dh(shared, priv, pub);
  if (!ok) return fail(dh_error());
  ok = mix_key(s, shared);
  wipe_bytes(shared.data(), shared.size());
  if (!ok) return fail(hash_error());
  return {};
}

// EncryptAndHash(pt), appended to out.
Result<void, Error> encrypt_and_hash(Sym& s, std::span<const std::uint8_t> pt, Bytes& out) {
  // Remembers where this part starts, because out already holds the earlier parts of the message
  // and only the new bytes may enter the hash.
  const std::size_t at = out.size();
  if (!s.has_key) {
    out.insert(out.end(), pt.begin(), pt.end());
  } else {
    if (s.n == kMaxNonce) return fail(exhausted());
    out.resize(at + pt.size() + TAG_LEN);
    std::uint8_t nonce[crypto::kNonceLen];
    nonce_bytes(s.n, nonce);
    // The running hash is the associated data. The seal therefore opens only for a peer that has
    // hashed the same prologue, keys and message parts up to here.
    if (!crypto::aes256gcm_seal(s.k.data(), nonce, s.h.data(), s.h.size(), data_or_empty(pt),
                                pt.size(), out.data() + at)) {
      // Takes back the enlargement, so that a failed seal leaves no unsealed space at the end of
      // the message.
      out.resize(at);
      return fail(Error::noise(Failure::State, "CipherFailed"));
    }
    ++s.n;
  }
  if (!mix_hash(s, std::span<const std::uint8_t>(out).subspan(at))) return fail(hash_error());
  return {};
}

// DecryptAndHash(ct) into out (replaced).
Result<void, Error> decrypt_and_hash(Sym& s, std::span<const std::uint8_t> ct, Bytes& out) {
  if (!s.has_key) {
    out.assign(ct.begin(), ct.end());
  } else {
    if (s.n == kMaxNonce) return fail(exhausted());
    // Without this check the subtraction below would wrap round to a huge size for input shorter
    // than a tag.
    if (ct.size() < TAG_LEN) return fail(decrypt_error());
    out.resize(ct.size() - TAG_LEN);
    std::uint8_t nonce[crypto::kNonceLen];
    nonce_bytes(s.n, nonce);
    // A bare tag opens to an empty plaintext, for which out.data() may be null; the primitive then
    // gets this byte as its output address.
    std::uint8_t scratch[1];
    if (!crypto::aes256gcm_open(s.k.data(), nonce, s.h.data(), s.h.size(), ct.data(), ct.size(),
                                out.empty() ? scratch : out.data())) {
      out.clear();
      return fail(decrypt_error());
    }
    ++s.n;
  }
  // The sealed bytes are hashed, not the plaintext, since encrypt_and_hash also hashes what it put
  // on the wire. Otherwise the two hashes would part and the next open would fail.
  if (!mix_hash(s, ct)) return fail(hash_error());
  return {};
}

// Split(): the two transport cipher states, initiator-to-responder first.
Result<void, Error> split(const Sym& s, Channel::CipherState& c1, Channel::CipherState& c2) {
  // Derives both directions from the final chaining key with empty input, so the two sides get the
  // same pair of keys. The callers decide which one sends.
  if (!hkdf2(s.ck, {}, c1.k, c2.k)) return fail(hash_error());
  c1.n = 0;
  c2.n = 0;
  return {};
}

Result<Key, Error> fresh_private() {
  Key k;
  // Any random bytes will do as a private key, since X25519 itself fixes the bits it needs in the
  // scalar.
  if (!crypto::random_bytes(k.data(), k.size())) return fail(Error::noise(Failure::Rng));
  return k;
}

std::string_view failure_text(Failure f) {
  switch (f) {
    case Failure::Pattern: return "pattern error: ";
    case Failure::Initialization: return "initialization error: ";
    case Failure::Prerequisite: return "prerequisite error: ";
    case Failure::State: return "state error: ";
    case Failure::Input: return "input error";
    case Failure::DiffieHellman: return "diffie-hellman error";
    case Failure::Decrypt: return "decrypt error";
    case Failure::Rng: return "RNG error";
  }
  return "unknown error";
}

// Has to agree with failure_text: the kinds named here are those whose text ends in a colon and a
// space, ready for the sub-kind.
bool has_sub_kind(Failure f) {
  return f == Failure::Pattern || f == Failure::Initialization || f == Failure::Prerequisite ||
         f == Failure::State;
}

}  // namespace

std::string Error::message() const {
  switch (kind) {
    case Kind::PlaintextTooLarge: return "plaintext larger than MAX_PLAINTEXT";
    case Kind::NoStaticKey: return "the peer sent no static key";
    case Kind::Noise: break;
  }
  // A failed seal, for example, reads "noise: state error: CipherFailed", while a failed open is
  // just "noise: decrypt error".
  std::string out = "noise: ";
  out += failure_text(failure);
  if (has_sub_kind(failure)) out += sub_kind;
  return out;
}

std::string to_string(const Error& e) { return e.message(); }

// ---- key pairs

Result<Keypair, Error> Keypair::from_private(const Key& private_key) {
  Keypair kp;
  kp.private_key = private_key;
  if (!public_of(kp.public_key, private_key)) return fail(dh_error());
  return kp;
}

Result<Keypair, Error> Keypair::generate() {
  auto k = fresh_private();
  if (!k) return fail(k.error());
  auto kp = from_private(*k);
  // from_private has copied the key into the pair, so this copy is no longer needed. It is wiped
  // whether or not the public key could be computed.
  wipe_bytes(k->data(), k->size());
  return kp;
}

// ---- transport

Channel::Channel(Channel&& o) noexcept : send_(o.send_), recv_(o.recv_) { o.spend(); }

Channel& Channel::operator=(Channel&& o) noexcept {
  // Without this test a move to itself would run spend on the very keys it should keep.
  if (this != &o) {
    send_ = o.send_;
    recv_ = o.recv_;
    o.spend();
  }
  return *this;
}

Channel::~Channel() { spend(); }

// Ends the channel's use: the keys are overwritten and both counters are set to the limit, so that
// encrypt and decrypt on a moved-from channel report exhaustion and do not work with an all-zero
// key.
void Channel::spend() {
  wipe_bytes(send_.k.data(), send_.k.size());
  wipe_bytes(recv_.k.data(), recv_.k.size());
  send_.n = kMaxNonce;
  recv_.n = kMaxNonce;
}

Result<Bytes, Error> Channel::encrypt(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > MAX_PLAINTEXT) return fail(Error::plaintext_too_large());
  if (send_.n == kMaxNonce) return fail(exhausted());
  Bytes out(plaintext.size() + TAG_LEN);
  std::uint8_t nonce[crypto::kNonceLen];
  nonce_bytes(send_.n, nonce);
  // Transport messages have no associated data and do not carry their nonce. The two ends stay in
  // step only by counting, so messages must be decrypted in the order in which they were
  // encrypted.
  if (!crypto::aes256gcm_seal(send_.k.data(), nonce, nullptr, 0, data_or_empty(plaintext),
                              plaintext.size(), out.data()))
    return fail(Error::noise(Failure::State, "CipherFailed"));
  // Advances only after a successful seal, so a failed call uses up no number that the receiver
  // would then wait for.
  ++send_.n;
  return out;
}

Result<Bytes, Error> Channel::decrypt(std::span<const std::uint8_t> message) {
  if (message.size() > MAX_MESSAGE) return fail(input_error());
  if (recv_.n == kMaxNonce) return fail(exhausted());
  if (message.size() < TAG_LEN) return fail(decrypt_error());
  Bytes out(message.size() - TAG_LEN);
  std::uint8_t nonce[crypto::kNonceLen];
  nonce_bytes(recv_.n, nonce);
  std::uint8_t scratch[1];
  if (!crypto::aes256gcm_open(recv_.k.data(), nonce, nullptr, 0, message.data(), message.size(),
                              out.empty() ? scratch : out.data()))
    return fail(decrypt_error());
  // A message that fails to open leaves the counter alone, so the genuine next message can still
  // be decrypted afterwards.
  ++recv_.n;
  return out;
}

// ---- initiator

Initiator::Initiator(Initiator&& o) noexcept
    : sym_(o.sym_), s_priv_(o.s_priv_), e_priv_(o.e_priv_), live_(o.live_) {
  o.wipe();
}

Initiator& Initiator::operator=(Initiator&& o) noexcept {
  if (this != &o) {
    sym_ = o.sym_;
    s_priv_ = o.s_priv_;
    e_priv_ = o.e_priv_;
    live_ = o.live_;
    o.wipe();
  }
  return *this;
}

Initiator::~Initiator() { wipe(); }

// Clears the symmetric state and both private keys. With live_ false, a later finish on this
// object reports a finished handshake before it touches the zeroed keys.
void Initiator::wipe() {
  wipe_bytes(&sym_, sizeof sym_);
  wipe_bytes(s_priv_.data(), s_priv_.size());
  wipe_bytes(e_priv_.data(), e_priv_.size());
  live_ = false;
}

Result<Initiator::Started, Error> Initiator::start_with(const Key& local_private,
                                                        const Key& responder_public,
                                                        std::span<const std::uint8_t> prologue,
                                                        std::span<const std::uint8_t> payload) {
  return start(local_private, responder_public, prologue, payload, nullptr);
}

Result<Initiator::Started, Error> Initiator::start(const Key& local_private,
                                                   const Key& responder_public,
                                                   std::span<const std::uint8_t> prologue,
                                                   std::span<const std::uint8_t> payload,
                                                   const Key* ephemeral_private) {
  if (payload.size() > MAX_HELLO_PAYLOAD) return fail(Error::plaintext_too_large());

  // Secrets are gathered in st, whose destructor wipes them on every early return below.
  Initiator st;
  st.s_priv_ = local_private;
  Key s_pub;
  if (!public_of(s_pub, local_private)) return fail(dh_error());

  init_symmetric(st.sym_);
  // The responder's static key is not sent but is hashed by both sides before the first message;
  // accept does the same with the public key it derives from its own private key. The order,
  // prologue first, must match there.
  if (!mix_hash(st.sym_, prologue) || !mix_hash(st.sym_, responder_public))
    return fail(hash_error());

  Bytes hello;
  hello.reserve(HELLO_OVERHEAD + payload.size());

  // e
  if (ephemeral_private) {
    st.e_priv_ = *ephemeral_private;
  } else {
    auto e = fresh_private();
    if (!e) return fail(e.error());
    st.e_priv_ = *e;
  }
  Key e_pub;
  if (!public_of(e_pub, st.e_priv_)) return fail(dh_error());
  hello.insert(hello.end(), e_pub.begin(), e_pub.end());
  if (!mix_hash(st.sym_, e_pub)) return fail(hash_error());
  // es
  if (auto r = mix_dh(st.sym_, st.e_priv_, responder_public); !r) return fail(r.error());
  // s
  if (auto r = encrypt_and_hash(st.sym_, s_pub, hello); !r) return fail(r.error());
  // ss
  if (auto r = mix_dh(st.sym_, st.s_priv_, responder_public); !r) return fail(r.error());
  // payload
  if (auto r = encrypt_and_hash(st.sym_, payload, hello); !r) return fail(r.error());

  // Set only once the whole hello is built, so finish can work only on a complete handshake.
  st.live_ = true;
  return Started{std::move(st), std::move(hello)};
}

Result<Channel, Error> Initiator::finish(std::span<const std::uint8_t> answer) && {
  // Whatever happens, the handshake is spent.
  Initiator st(std::move(*this));
  if (!st.live_) return fail(finished());
  // Only the size of the ephemeral key is checked here. An answer of 40 bytes passes, and its
  // remaining 8 bytes then fail as a decrypt error, being shorter than a tag.
  if (answer.size() > MAX_MESSAGE || answer.size() < crypto::kKeyLen) return fail(input_error());

  // e
  Key re;
  std::memcpy(re.data(), answer.data(), re.size());
  if (!mix_hash(st.sym_, re)) return fail(hash_error());
  // ee, se
  if (auto r = mix_dh(st.sym_, st.e_priv_, re); !r) return fail(r.error());
  if (auto r = mix_dh(st.sym_, st.s_priv_, re); !r) return fail(r.error());
  // payload (not used)
  Bytes payload;
  // The payload is dropped, but opening it must not be skipped: its tag is what shows that the
  // responder derived the same keys and so holds the expected private key.
  if (auto r = decrypt_and_hash(st.sym_, answer.subspan(re.size()), payload); !r)
    return fail(r.error());

  Channel::CipherState c1, c2;
  if (auto r = split(st.sym_, c1, c2); !r) return fail(r.error());
  // The first state is initiator to responder, so it is the sending side here; answer_with passes
  // the two the other way round.
  Channel ch(c1, c2);
  wipe_bytes(&c1, sizeof c1);
  wipe_bytes(&c2, sizeof c2);
  return ch;
}

// ---- responder

Responder::Responder(Responder&& o) noexcept
    : sym_(o.sym_), s_priv_(o.s_priv_), re_(o.re_), rs_(o.rs_), live_(o.live_) {
  o.wipe();
}

Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    sym_ = o.sym_;
    s_priv_ = o.s_priv_;
    re_ = o.re_;
    rs_ = o.rs_;
    live_ = o.live_;
    o.wipe();
  }
  return *this;
}

Responder::~Responder() { wipe(); }

// Leaves re_ and rs_ alone, as both are public keys; the symmetric state and the private key are
// what must not remain.
void Responder::wipe() {
  wipe_bytes(&sym_, sizeof sym_);
  wipe_bytes(s_priv_.data(), s_priv_.size());
  live_ = false;
}

Result<Responder::Accepted, Error> Responder::accept(const Key& local_private,
                                                     std::span<const std::uint8_t> prologue,
                                                     std::span<const std::uint8_t> hello) {
  if (hello.size() > MAX_MESSAGE) return fail(input_error());

  Responder st;
  st.s_priv_ = local_private;
  Key s_pub;
  if (!public_of(s_pub, local_private)) return fail(dh_error());

  init_symmetric(st.sym_);
  if (!mix_hash(st.sym_, prologue) || !mix_hash(st.sym_, s_pub)) return fail(hash_error());

  // e
  if (hello.size() < crypto::kKeyLen) return fail(input_error());
  // A hello is the 32-byte ephemeral key, the sealed static key of 32 + 16 bytes, and the payload
  // with its 16-byte tag, so 96 bytes with an empty payload. The span is advanced past each part
  // once it has been read.
  std::memcpy(st.re_.data(), hello.data(), st.re_.size());
  hello = hello.subspan(st.re_.size());
  if (!mix_hash(st.sym_, st.re_)) return fail(hash_error());
  // es
  if (auto r = mix_dh(st.sym_, st.s_priv_, st.re_); !r) return fail(r.error());
  // s
  constexpr std::size_t kSealedKey = crypto::kKeyLen + TAG_LEN;
  if (hello.size() < kSealedKey) return fail(input_error());
  Bytes rs;
  // The first open of the handshake, and so the place where a wrong responder key or a different
  // prologue shows up, as a decrypt error.
  if (auto r = decrypt_and_hash(st.sym_, hello.first(kSealedKey), rs); !r) return fail(r.error());
  hello = hello.subspan(kSealedKey);
  if (rs.size() != st.rs_.size()) return fail(Error::no_static_key());
  std::memcpy(st.rs_.data(), rs.data(), st.rs_.size());
  // ss
  if (auto r = mix_dh(st.sym_, st.s_priv_, st.rs_); !r) return fail(r.error());
  // payload
  Bytes payload;
  if (auto r = decrypt_and_hash(st.sym_, hello, payload); !r) return fail(r.error());

  st.live_ = true;
  // The caller gets the key to decide who is calling; accept proves possession of it but compares
  // it with no list. The copy is made before st is moved from, since the braces are evaluated left
  // to right.
  Key initiator_key = st.rs_;
  return Accepted{std::move(st), std::move(payload), initiator_key};
}

Result<Responder::Answered, Error> Responder::answer() && {
  // Moving into a local spends the caller's object at once, and the local's destructor wipes the
  // keys even when answering fails.
  Responder st(std::move(*this));
  return st.answer_with(nullptr);
}

Result<Responder::Answered, Error> Responder::answer_with(const Key* ephemeral_private) {
  if (!live_) return fail(finished());
  // Cleared before any work, so an attempt that fails halfway cannot be repeated on a symmetric
  // state that is already partly advanced.
  live_ = false;

  Key e_priv;
  if (ephemeral_private) {
    e_priv = *ephemeral_private;
  } else {
    auto e = fresh_private();
    if (!e) return fail(e.error());
    e_priv = *e;
  }
  // Wipes the ephemeral key on every return below. The initiator keeps its own as a member because
  // finish still needs it, whereas here it is used within this one call.
  struct Wipe {
    Key& k;
    ~Wipe() { wipe_bytes(k.data(), k.size()); }
  } wipe_e{e_priv};

  Bytes answer;
  answer.reserve(ANSWER_LEN);
  // e
  Key e_pub;
  if (!public_of(e_pub, e_priv)) return fail(dh_error());
  answer.insert(answer.end(), e_pub.begin(), e_pub.end());
  if (!mix_hash(sym_, e_pub)) return fail(hash_error());
  // ee, se
  if (auto r = mix_dh(sym_, e_priv, re_); !r) return fail(r.error());
  // For the initiator this step is its static key with the responder's ephemeral key; here it is
  // the ephemeral private key with rs_, which gives the same shared secret.
  if (auto r = mix_dh(sym_, e_priv, rs_); !r) return fail(r.error());
  // empty payload
  if (auto r = encrypt_and_hash(sym_, {}, answer); !r) return fail(r.error());

  Channel::CipherState c1, c2;
  if (auto r = split(sym_, c1, c2); !r) return fail(r.error());
  Channel ch(c2, c1);
  wipe_bytes(&c1, sizeof c1);
  wipe_bytes(&c2, sizeof c2);
  // sym_ still holds the chaining key from which both transport keys were derived, so it must not
  // outlive the handshake.
  wipe();
  return Answered{std::move(ch), std::move(answer)};
}

// ---- prologue

std::string_view message(PrologueError e) {
  switch (e) {
    case PrologueError::HostIdTooLong: return "the host id is too long";
    case PrologueError::ConnectionIdTooLong: return "the connection id is too long";
  }
  return "the prologue is damaged";
}

// Builds the bytes that both sides mix into the hash first; each must pass the same two ids, or
// the hello will not open. Ids "ab" and "c" give 8 length bytes, 8 tag bytes, 4 version bytes and
// 3 id bytes, 23 in all.
Result<Bytes, PrologueError> prologue(std::string_view host_id, std::string_view connection_id) {
  if (host_id.size() > MAX_PROLOGUE_FIELD) return fail(PrologueError::HostIdTooLong);
  if (connection_id.size() > MAX_PROLOGUE_FIELD) return fail(PrologueError::ConnectionIdTooLong);
  static constexpr std::uint8_t kTag[] = {'v', 'e', 'l', 'b', 'r', 'o', 'o', 'k'};
  static constexpr std::uint8_t kVersion[] = {0, 0, 0, 1};
  Bytes out;
  out.reserve(8 + sizeof kTag + sizeof kVersion + host_id.size() + connection_id.size());
  // Each field is preceded by its length in two big-endian bytes. This keeps "ab" with "c"
  // distinct from "a" with "bc", and it requires fields of at most 65535 bytes.
  auto field = [&out](const std::uint8_t* p, std::size_t n) {
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xff));
    out.insert(out.end(), p, p + n);
  };
  auto text = [](std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
  field(kTag, sizeof kTag);
  field(kVersion, sizeof kVersion);
  field(text(host_id), host_id.size());
  field(text(connection_id), connection_id.size());
  return out;
}

// ---- test seams

struct HandshakeAccess {
  static Result<Initiator::Started, Error> start(const Key& s, const Key& rs,
                                                 std::span<const std::uint8_t> prologue,
                                                 std::span<const std::uint8_t> payload,
                                                 const Key& e) {
    // Passing a fixed ephemeral key makes the hello reproducible, as nothing else in start is
    // random.
    return Initiator::start(s, rs, prologue, payload, &e);
  }
  static Result<Responder::Answered, Error> answer(Responder&& r, const Key& e) {
    // Spends the responder just as answer does, so that both paths behave alike apart from the
    // ephemeral key.
    Responder st(std::move(r));
    return st.answer_with(&e);
  }
};

struct ChannelAccess {
  static void set(Channel& c, std::uint64_t send, std::uint64_t receive) {
    c.send_.n = send;
    c.recv_.n = receive;
  }
};

namespace testing {

Result<Initiator::Started, Error> start_with_ephemeral(const Key& local_private,
                                                       const Key& responder_public,
                                                       std::span<const std::uint8_t> prologue,
                                                       std::span<const std::uint8_t> payload,
                                                       const Key& ephemeral_private) {
  return HandshakeAccess::start(local_private, responder_public, prologue, payload,
                                ephemeral_private);
}

Result<Responder::Answered, Error> answer_with_ephemeral(Responder&& responder,
                                                         const Key& ephemeral_private) {
  return HandshakeAccess::answer(std::move(responder), ephemeral_private);
}

// Lets a test reach the counter limit without sending that many messages. Setting a counter back
// to a used value would seal twice under one nonce, so this is not for live channels.
void set_nonces(Channel& channel, std::uint64_t send, std::uint64_t receive) {
  ChannelAccess::set(channel, send, receive);
}

}  // namespace testing
}  // namespace velbrook::noise
