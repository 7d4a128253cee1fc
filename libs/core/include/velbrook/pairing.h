// Pairing codes and pairing claims.
//
// A pairing code is the one-line text by which a computer that offers itself
// for pairing tells a new device how to reach it:
//
//   velbrook://pair?v=1&r=<relay>&h=<host id>&k=<host key>&s=<secret>&t=<dial token>
//
// The new device then proves that it saw the code by sending a claim (the
// code's secret and its own label) as the payload of its first handshake.
//
// An offer carries a secret and a dial token: neither may reach a log, an
// error text or a debug print. There is deliberately no stream output for
// Offer; describe() gives a redacted form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/hex.h"
#include "velbrook/result.h"

namespace velbrook::pairing {

inline constexpr std::string_view kPrefix = "velbrook://pair?";
inline constexpr std::size_t kSecretLen = 16;

using Secret = std::array<std::uint8_t, kSecretLen>;

// Why a pairing code could not be read. Callers show text() unchanged.
struct Error {
  enum class Kind { NotAPairingCode, NeedsNewerApp, Damaged };

  Kind kind;
  // The key letter of the damaged part (v, r, h, k, s or t); only for Damaged.
  char part = 0;

  static Error not_a_pairing_code() { return {Kind::NotAPairingCode, 0}; }
  static Error needs_newer_app() { return {Kind::NeedsNewerApp, 0}; }
  static Error damaged(char letter) { return {Kind::Damaged, letter}; }

  // "not a pairing code", "this pairing code needs a newer version of the
  // app" or "the pairing code is incomplete or damaged (x)".
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

struct Offer {
  std::string relay;       // the relay's WebSocket address, ws:// or wss://
  std::string host_id;     // not empty
  hex::Key host_key{};     // the computer's static public key
  Secret secret{};         // the one-time pairing secret
  std::string dial_token;  // what the relay expects when dialing; not empty

  // Reads a pairing code. White space around it is ignored; the keys may
  // come in any order, unknown keys are ignored, and the first failure in
  // the order v, r, h, k, s, t is the one reported. Control characters in
  // r, h and t are refused as damage to that part: those values end up in
  // a request header, a URL and file names.
  static Result<Offer, Error> parse(std::string_view text);

  // The code's text, keys in the order v, r, h, k, s, t. Never fails.
  std::string format() const;

  // Keys and secrets compare as bytes.
  friend bool operator==(const Offer&, const Offer&) = default;
};

// A form of the offer for logs and test output: relay, host id and host key
// as they are, secret and dial token replaced by "<redacted>".
std::string describe(const Offer& offer);

// Bytes A-Z, a-z, 0-9 and "-._~/:" stay as they are; every other byte
// becomes "%" and two uppercase hex digits.
std::string escape(std::string_view text);

// The decoded value of the first "letter=" pair of a query (pairs split at
// "&"). Fails with Damaged(letter) when no pair has that key, when an escape
// is cut short or not hex, or when the value is empty or not UTF-8.
Result<std::string, Error> param(std::string_view query, char letter);

// Why a claim could not be built.
struct ClaimError {
  // "the pairing secret is damaged"
  std::string text() const;
  friend bool operator==(const ClaimError&, const ClaimError&) = default;
};

// The payload of a new device's first handshake with a computer it pairs
// with: "pair1", the 16-byte secret, then the device's label cut to at most
// 64 bytes at a character boundary. 21 to 85 bytes; nothing separates the
// three parts.
struct Claim {
  static constexpr std::string_view kMagic = "pair1";
  static constexpr std::size_t kMaxLabel = 64;

  // Refuses a secret that is not exactly 16 bytes.
  static Result<std::vector<std::uint8_t>, ClaimError> encode(
      std::span<const std::uint8_t> secret, std::string_view label);

  // The same, with the secret as hex text (32 hex digits).
  static Result<std::vector<std::uint8_t>, ClaimError> encode_hex(
      std::string_view secret_hex, std::string_view label);

  // The longest start of label that has at most 64 bytes and does not end
  // inside a UTF-8 character. A byte that starts no valid character counts
  // as a character of its own.
  static std::string_view cut_label(std::string_view label);

  // A claim as the computer reads it: "pair1", the secret, and a label of
  // at most 64 bytes of whole UTF-8 characters without control characters
  // (it becomes the device's name). Anything else is no claim.
  struct Read {
    Secret secret{};
    std::string label;
  };
  static std::optional<Read> decode(std::span<const std::uint8_t> payload);
};

}  // namespace velbrook::pairing
