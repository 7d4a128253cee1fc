// The Noise channel: one fixed protocol, Noise_IK_25519_AESGCM_SHA256, with
// its two handshake roles, the transport channel that follows, and the
// prologue that binds a handshake to its setting.
//
// Callers hand in whole handshake and transport messages and get whole
// messages back; nothing here knows of carriers, framing or streams. The
// state machine is ours and rests only on the primitives of crypto.h, so the
// same code serves natively and in the pages' WebAssembly module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/result.h"

namespace velbrook::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_IK_25519_AESGCM_SHA256";

// The largest Noise message, handshake or transport.
inline constexpr std::size_t MAX_MESSAGE = 65535;
inline constexpr std::size_t TAG_LEN = 16;
// The largest transport plaintext: a message less its tag.
inline constexpr std::size_t MAX_PLAINTEXT = MAX_MESSAGE - TAG_LEN;  // 65519
// The largest payload the initiator may put in its hello.
inline constexpr std::size_t MAX_HELLO_PAYLOAD = 1024;
// The hello is this many bytes plus its payload (e 32, encrypted s 48, tag 16).
inline constexpr std::size_t HELLO_OVERHEAD = 96;
// The answer, whose payload is always empty (e 32, tag 16).
inline constexpr std::size_t ANSWER_LEN = 48;

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// What the framework failed at, for Error::Kind::Noise.
enum class Failure : std::uint8_t {
  Pattern,         // "pattern error: <sub-kind>"
  Initialization,  // "initialization error: <sub-kind>"
  Prerequisite,    // "prerequisite error: <sub-kind>"
  State,           // "state error: <sub-kind>"
  Input,           // "input error"
  DiffieHellman,   // "diffie-hellman error"
  Decrypt,         // "decrypt error"
  Rng,             // "RNG error"
};

struct Error {
  enum class Kind : std::uint8_t { Noise, PlaintextTooLarge, NoStaticKey };

  Kind kind = Kind::Noise;
  Failure failure = Failure::State;  // meaningful for Kind::Noise only
  std::string_view sub_kind;         // for Pattern, Initialization, Prerequisite, State

  static constexpr Error noise(Failure f, std::string_view sub = {}) {
    return Error{Kind::Noise, f, sub};
  }
  static constexpr Error plaintext_too_large() { return Error{Kind::PlaintextTooLarge, {}, {}}; }
  static constexpr Error no_static_key() { return Error{Kind::NoStaticKey, {}, {}}; }

  // The text that reaches users, e.g. "noise: decrypt error".
  std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;
};

std::string to_string(const Error& e);

// Sub-kinds of state failures.
inline constexpr std::string_view kNonceExhausted = "Exhausted";
inline constexpr std::string_view kHandshakeFinished = "HandshakeAlreadyFinished";

// An X25519 key pair. Keys are plain 32-byte arrays; they are compared as
// bytes and turned into text only by hex::encode.
struct Keypair {
  Key private_key{};
  Key public_key{};

  // A fresh pair from the OS random source ("noise: RNG error" when it fails).
  static Result<Keypair, Error> generate();
  // The pair whose private half is given.
  static Result<Keypair, Error> from_private(const Key& private_key);
};

// The transport state after a handshake: one cipher state per direction.
// Both encrypt and decrypt advance their nonce, so messages must be
// decrypted in the order in which they were encrypted.
class Channel {
 public:
  // One transport message of plaintext.size() + 16 bytes.
  // PlaintextTooLarge over MAX_PLAINTEXT; "noise: state error: Exhausted"
  // once the sending nonce has reached its maximum.
  Result<Bytes, Error> encrypt(std::span<const std::uint8_t> plaintext);
  // The plaintext of one transport message. A message over MAX_MESSAGE is
  // "noise: input error"; a short one or one whose tag fails is
  // "noise: decrypt error". A refused message leaves the channel as it was.
  Result<Bytes, Error> decrypt(std::span<const std::uint8_t> message);

  std::uint64_t send_nonce() const { return send_.n; }
  std::uint64_t receive_nonce() const { return recv_.n; }

  // Move-only: two copies would seal different messages under one nonce.
  // A moved-from channel has no keys and refuses every message.
  Channel(Channel&& o) noexcept;
  Channel& operator=(Channel&& o) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  struct CipherState {
    Key k{};
    std::uint64_t n = 0;
  };

 private:
  friend class Initiator;
  friend class Responder;
  friend struct ChannelAccess;
  Channel(const CipherState& send, const CipherState& recv) : send_(send), recv_(recv) {}
  void spend();

  CipherState send_;
  CipherState recv_;
};

namespace detail {
// The symmetric state of a handshake in progress.
struct Symmetric {
  Key ck{};
  Key h{};
  Key k{};
  bool has_key = false;
  std::uint64_t n = 0;
};
}  // namespace detail

class Initiator {
 public:
  struct Started;

  // Writes the hello: `local_private` is this side's static private key,
  // `responder_public` the responder's static public key.
  static Result<Started, Error> start_with(const Key& local_private, const Key& responder_public,
                                           std::span<const std::uint8_t> prologue,
                                           std::span<const std::uint8_t> payload);

  // Reads the answer and gives the transport channel; consumes the
  // handshake. The answer's payload is not used.
  Result<Channel, Error> finish(std::span<const std::uint8_t> answer) &&;

  Initiator(Initiator&& o) noexcept;
  Initiator& operator=(Initiator&& o) noexcept;
  Initiator(const Initiator&) = delete;
  Initiator& operator=(const Initiator&) = delete;
  ~Initiator();

 private:
  friend struct HandshakeAccess;
  Initiator() = default;
  static Result<Started, Error> start(const Key& local_private, const Key& responder_public,
                                      std::span<const std::uint8_t> prologue,
                                      std::span<const std::uint8_t> payload,
                                      const Key* ephemeral_private);
  void wipe();

  detail::Symmetric sym_;
  Key s_priv_{};
  Key e_priv_{};
  bool live_ = false;
};

struct Initiator::Started {
  Initiator initiator;
  Bytes hello;
};

class Responder {
 public:
  struct Accepted;
  struct Answered;

  // Reads the hello with this side's static private key. The caller decides
  // from the initiator's key and the payload whether to answer at all.
  static Result<Accepted, Error> accept(const Key& local_private,
                                        std::span<const std::uint8_t> prologue,
                                        std::span<const std::uint8_t> hello);

  // Writes the answer (empty payload) and gives the transport channel;
  // consumes the handshake.
  Result<Answered, Error> answer() &&;

  Responder(Responder&& o) noexcept;
  Responder& operator=(Responder&& o) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

 private:
  friend struct HandshakeAccess;
  Responder() = default;
  Result<Answered, Error> answer_with(const Key* ephemeral_private);
  void wipe();

  detail::Symmetric sym_;
  Key s_priv_{};
  Key re_{};
  Key rs_{};
  bool live_ = false;
};

struct Responder::Accepted {
  Responder responder;
  Bytes payload;
  Key initiator_key{};
};

struct Responder::Answered {
  Channel channel;
  Bytes answer;
};

// The prologue: four fields, each a big-endian u16 length and that many
// bytes: "velbrook", the version 1 as a big-endian u32, the host id and the
// connection id. A length that does not fit in 16 bits is refused rather
// than cut, since a cut length would bind the handshake to other bytes.
enum class PrologueError : std::uint8_t { HostIdTooLong, ConnectionIdTooLong };
std::string_view message(PrologueError e);

inline constexpr std::size_t MAX_PROLOGUE_FIELD = 0xffff;

Result<Bytes, PrologueError> prologue(std::string_view host_id, std::string_view connection_id);

// The prologue of every direct link (page pipe, local service pipe): host id
// and connection id both "direct". 32 bytes.
inline constexpr std::array<std::uint8_t, 32> DIRECT_PROLOGUE = {
    0x00, 0x08, 'v', 'e', 'l', 'b', 'r', 'o', 'o', 'k',  //
    0x00, 0x04, 0x00, 0x00, 0x00, 0x01,                  //
    0x00, 0x06, 'd', 'i', 'r', 'e', 'c', 't',            //
    0x00, 0x06, 'd', 'i', 'r', 'e', 'c', 't',
};
inline std::span<const std::uint8_t> direct_prologue() { return DIRECT_PROLOGUE; }

// Seams for tests and known-answer checks against other Noise
// implementations: fixed ephemeral keys and a chosen nonce. Never used by
// the program itself.
namespace testing {

Result<Initiator::Started, Error> start_with_ephemeral(const Key& local_private,
                                                       const Key& responder_public,
                                                       std::span<const std::uint8_t> prologue,
                                                       std::span<const std::uint8_t> payload,
                                                       const Key& ephemeral_private);

Result<Responder::Answered, Error> answer_with_ephemeral(Responder&& responder,
                                                         const Key& ephemeral_private);

void set_nonces(Channel& channel, std::uint64_t send, std::uint64_t receive);

}  // namespace testing
}  // namespace velbrook::noise
