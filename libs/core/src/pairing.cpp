/*
 * Turns pairing offers into query-style text and back, and packs or unpacks a claim payload of
 * magic, secret and label. Offer::parse trims the text and checks the prefix, then pulls
 * one-letter fields through param, which undoes percent escapes and insists on non-empty UTF-8;
 * Offer::format writes the same fields, with the free-text ones passed through escape.
 * Claim::encode and Claim::decode share one byte layout, and utf8_char_at serves both to cut
 * labels and to validate them. Failures come back as values, and no state is kept between calls.
 */
#include "velbrook/pairing.h"

#include <algorithm>
#include <cstring>

#include "white_space.h"

namespace velbrook::pairing {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a two-character escape, or -1. As in the hex reader, "+d"
// stands for the single digit d.
int escaped_byte(unsigned char a, unsigned char b) {
  int lo = hex_digit(b);
  // The low digit must be real hex in both forms: "4+" is refused, "+4" gives 4, and "4A" gives 4
  // << 4 | 10 = 74.
  if (lo < 0) return -1;
  if (a == '+') return lo;
  int hi = hex_digit(a);
  if (hi < 0) return -1;
  return hi << 4 | lo;
}

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the well-formed UTF-8 character at s[i], or 0 when none starts
// there (stray continuation byte, overlong form, surrogate, beyond U+10FFFF,
// or cut short).
std::size_t utf8_char_at(std::string_view s, std::size_t i) {
  // Reads past the end as 0, which is no continuation byte, so a character cut short fails the
  // checks below without an out-of-range access.
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  unsigned char b = at(0);
  if (b < 0x80) return 1;
  // 0xc0 and 0xc1 could lead only overlong forms of ASCII, hence the start at 0xc2.
  if (b >= 0xc2 && b <= 0xdf) return continuation(at(1)) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    unsigned char c = at(1);
    // After 0xe0 a second byte below 0xa0 would be overlong; after 0xed one above 0x9f would make
    // a surrogate.
    bool second_ok = b == 0xe0 ? (c >= 0xa0 && c <= 0xbf)
                     : b == 0xed ? (c >= 0x80 && c <= 0x9f)
                                 : continuation(c);
    return second_ok && continuation(at(2)) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    unsigned char c = at(1);
    // 0xf0 needs at least 0x90 to reach U+10000, and 0xf4 at most 0x8f to stay within U+10FFFF.
    bool second_ok = b == 0xf0 ? (c >= 0x90 && c <= 0xbf)
                     : b == 0xf4 ? (c >= 0x80 && c <= 0x8f)
                                 : continuation(c);
    return second_ok && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_char_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// C0 controls and DEL. Their UTF-8 is the byte itself, and no byte of a
// longer character falls in these ranges.
bool has_control(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// param, then no control characters.
Result<std::string, Error> plain_param(std::string_view query, char letter) {
  auto v = param(query, letter);
  // Looks at the decoded value, so "%0A" is caught as well as a raw newline.
  if (v && has_control(*v)) return fail(Error::damaged(letter));
  return v;
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

}  // namespace

std::string Error::text() const {
  switch (kind) {
    case Kind::NotAPairingCode:
      return "not a pairing code";
    case Kind::NeedsNewerApp:
      return "this pairing code needs a newer version of the app";
    case Kind::Damaged:
      break;
  }
  std::string out = "the pairing code is incomplete or damaged (";
  out += part;
  out += ')';
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out += ch;
    } else {
      out += '%';
      out += kUpperDigits[c >> 4];
      out += kUpperDigits[c & 0x0f];
    }
  }
  return out;
}

// The first field with this letter decides; a later duplicate is not looked at, even when the
// first is damaged. A missing field, a bad escape, an empty value and ill-formed UTF-8 give the
// same error.
Result<std::string, Error> param(std::string_view query, char letter) {
  std::string_view rest = query;
  for (;;) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    std::size_t eq = piece.find('=');
    // eq == 1 demands a one-byte name, so "rr=x" is passed over, and it also guarantees that
    // piece[0] exists.
    if (eq == 1 && piece[0] == letter) {
      std::string_view raw = piece.substr(eq + 1);
      std::string value;
      value.reserve(raw.size());
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
          value += raw[i];
          continue;
        }
        // An escape takes three bytes: for a trailing "%4", 2 - 0 < 3 fails before raw[i + 2] is
        // read.
        if (raw.size() - i < 3) return fail(Error::damaged(letter));
        int byte = escaped_byte(static_cast<unsigned char>(raw[i + 1]),
                                static_cast<unsigned char>(raw[i + 2]));
        if (byte < 0) return fail(Error::damaged(letter));
        value += static_cast<char>(byte);
        i += 2;
      }
      // Checked after decoding, since one character may span several escapes, as in "%C3%A9".
      if (value.empty() || !valid_utf8(value)) return fail(Error::damaged(letter));
      return value;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return fail(Error::damaged(letter));
}

Result<Offer, Error> Offer::parse(std::string_view text) {
  text = detail::trim_white_space(text);
  if (!starts_with(text, kPrefix)) return fail(Error::not_a_pairing_code());
  std::string_view query = text.substr(kPrefix.size());

  // The version is settled before the other fields are read, so a code of another version reports
  // needs_newer_app rather than damage in a field this reader may not understand.
  auto v = param(query, 'v');
  if (!v) return fail(v.error());
  if (*v != "1") return fail(Error::needs_newer_app());

  Offer offer;
  auto r = plain_param(query, 'r');
  if (!r || !(starts_with(*r, "ws://") || starts_with(*r, "wss://")))
    return fail(Error::damaged('r'));
  offer.relay = std::move(*r);

  auto h = plain_param(query, 'h');
  if (!h) return fail(h.error());
  offer.host_id = std::move(*h);

  auto k = param(query, 'k');
  auto key = k ? hex::decode_key(*k) : std::nullopt;
  if (!key) return fail(Error::damaged('k'));
  offer.host_key = *key;

  auto s = param(query, 's');
  auto secret = s ? hex::decode(*s) : std::nullopt;
  // The length must be known to match before the memcpy, which copies exactly kSecretLen bytes.
  if (!secret || secret->size() != kSecretLen) return fail(Error::damaged('s'));
  std::memcpy(offer.secret.data(), secret->data(), kSecretLen);

  auto t = plain_param(query, 't');
  if (!t) return fail(t.error());
  offer.dial_token = std::move(*t);
  return offer;
}

// Keys and secret are hex and need no escaping. Nothing is validated here, and param refuses empty
// values, so the text fields must be filled for parse to accept the result.
std::string Offer::format() const {
  std::string out(kPrefix);
  out += "v=1&r=";
  out += escape(relay);
  out += "&h=";
  out += escape(host_id);
  out += "&k=";
  out += hex::encode(host_key);
  out += "&s=";
  out += hex::encode(secret);
  out += "&t=";
  out += escape(dial_token);
  return out;
}

// Text for people to read: escaping keeps control characters in the relay or host id out of it,
// and the secret and dial token are left out.
std::string describe(const Offer& offer) {
  std::string out = "pairing offer {relay ";
  out += escape(offer.relay);
  out += ", host id ";
  out += escape(offer.host_id);
  out += ", host key ";
  out += hex::encode(offer.host_key);
  out += ", secret <redacted>, dial token <redacted>}";
  return out;
}

std::string ClaimError::text() const { return "the pairing secret is damaged"; }

std::string_view Claim::cut_label(std::string_view label) {
  std::size_t end = 0;
  while (end < label.size()) {
    std::size_t n = utf8_char_at(label, end);
    // An ill-formed byte counts as one, so the loop still moves forward.
    if (n == 0) n = 1;
    // Stops before a character that would cross the limit instead of splitting it: with one byte
    // of room left, a two-byte character is dropped whole.
    if (end + n > kMaxLabel) break;
    end += n;
  }
  return label.substr(0, end);
}

Result<std::vector<std::uint8_t>, ClaimError> Claim::encode(std::span<const std::uint8_t> secret,
                                                            std::string_view label) {
  if (secret.size() != kSecretLen) return fail(ClaimError{});
  std::string_view cut = cut_label(label);
  std::vector<std::uint8_t> out;
  out.reserve(kMagic.size() + kSecretLen + cut.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.insert(out.end(), secret.begin(), secret.end());
  out.insert(out.end(), cut.begin(), cut.end());
  return out;
}

Result<std::vector<std::uint8_t>, ClaimError> Claim::encode_hex(std::string_view secret_hex,
                                                                std::string_view label) {
  auto secret = hex::decode(secret_hex);
  if (!secret) return fail(ClaimError{});
  return encode(*secret, label);
}

std::optional<Claim::Read> Claim::decode(std::span<const std::uint8_t> payload) {
  const std::size_t head = kMagic.size() + kSecretLen;
  // Bounds the size first, because the comparison and copies below read the first head bytes
  // unchecked. An empty label is allowed.
  if (payload.size() < head || payload.size() > head + kMaxLabel) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), payload.begin())) return std::nullopt;
  Read r;
  std::copy(payload.begin() + kMagic.size(), payload.begin() + head, r.secret.begin());
  r.label.assign(payload.begin() + head, payload.end());
  for (std::size_t at = 0; at < r.label.size();) {
    const std::size_t n = utf8_char_at(r.label, at);
    if (n == 0) return std::nullopt;
    const auto c = static_cast<unsigned char>(r.label[at]);
    // Control characters refuse the whole payload, as does ill-formed UTF-8; the label is not
    // repaired.
    if (n == 1 && (c < 0x20 || c == 0x7f)) return std::nullopt;
    at += n;
  }
  return r;
}

}  // namespace velbrook::pairing
