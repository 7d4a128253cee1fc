#include "velbrook/peers/quic_server.h"

#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <ctime>

namespace velbrook::peers {

namespace {

struct Cleanup {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~Cleanup() {
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  }
};

std::string take(gnutls_datum_t& d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

}  // namespace

Result<Certificate, std::string> make_self_signed(const std::string& common_name, bool expired) {
  Cleanup c;
  auto check = [](int rv) { return rv < 0 ? std::string(gnutls_strerror(rv)) : std::string(); };
  std::string err;
  if (!(err = check(gnutls_x509_privkey_init(&c.key))).empty()) return fail(err);
  if (!(err = check(gnutls_x509_privkey_generate(
            c.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0))).empty())
    return fail(err);
  if (!(err = check(gnutls_x509_crt_init(&c.crt))).empty()) return fail(err);
  gnutls_x509_crt_set_version(c.crt, 3);
  unsigned char serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7F;
  gnutls_x509_crt_set_serial(c.crt, serial, sizeof serial);
  const std::time_t now = std::time(nullptr);
  const std::time_t day = 24 * 3600;
  gnutls_x509_crt_set_activation_time(c.crt, expired ? now - 30 * day : now - 3600);
  gnutls_x509_crt_set_expiration_time(c.crt, expired ? now - day : now + 30 * day);
  gnutls_x509_crt_set_dn_by_oid(c.crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                static_cast<unsigned>(common_name.size()));
  gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_DNSNAME, common_name.data(),
                                       static_cast<unsigned>(common_name.size()), GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(c.crt, c.key);
  if (!(err = check(gnutls_x509_crt_sign2(c.crt, c.crt, c.key, GNUTLS_DIG_SHA256, 0))).empty())
    return fail(err);
  Certificate out;
  gnutls_datum_t d{};
  if (!(err = check(gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_PEM, &d))).empty()) return fail(err);
  out.certificate_pem = take(d);
  if (!(err = check(gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_DER, &d))).empty()) return fail(err);
  std::string der = take(d);
  out.der.assign(der.begin(), der.end());
  if (!(err = check(gnutls_x509_privkey_export2(c.key, GNUTLS_X509_FMT_PEM, &d))).empty())
    return fail(err);
  out.key_pem = take(d);
  return out;
}

}  // namespace velbrook::peers
