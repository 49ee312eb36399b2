#include "tls/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace evenko::tls {

namespace {

template <class T, void (*Free)(T*)>
struct OsslFree {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OsslFree<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OsslFree<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BIGNUM, BN_free>>;
using OctetsPtr =
    std::unique_ptr<ASN1_OCTET_STRING, OsslFree<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

void freeNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, OsslFree<GENERAL_NAMES, freeNames>>;

Error sslError(std::string_view step) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error::msg(std::string(step));
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return Error::msg(fmt::format("{}: {}", step, text));
}

BioPtr memoryOf(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

CertPtr readCert(std::string_view pem) {
  auto bio = memoryOf(pem);
  return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr readKey(std::string_view pem) {
  auto bio = memoryOf(pem);
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Result<std::string> certText(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(sslError("write certificate"));
  return drain(bio.get());
}

Result<std::string> keyText(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(sslError("write key"));
  }
  return drain(bio.get());
}

Result<KeyPtr> newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("make key"));
  return key;
}

// A random positive 127-bit serial number, as the browsers' rules want them unpredictable.
bool setSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool setName(X509_NAME* name, std::string_view commonName) {
  auto add = [&](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  return add("O", "Evenko") && add("CN", commonName.substr(0, 64));
}

// The shell every certificate shares: version 3, serial, validity, subject, public key.
Result<CertPtr> newCertificate(EVP_PKEY* key, std::string_view commonName, std::time_t now,
                               std::chrono::days validity) {
  CertPtr cert(X509_new());
  std::time_t from = now - 3600;  // a phone whose clock is a little behind
  const long span = static_cast<long>(std::chrono::seconds(validity).count());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !setSerial(cert.get()) ||
      !X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &from) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, span, &from) ||
      !setName(X509_get_subject_name(cert.get()), commonName) ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return fail(sslError("make certificate"));
  }
  return cert;
}

bool addExtension(X509* cert, X509* signer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool addAltNames(X509* cert, const HostIdentity& host, std::string& bad) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  auto push = [&](GENERAL_NAME* n) {
    if (!n) return false;
    if (sk_GENERAL_NAME_push(names.get(), n) == 0) {
      GENERAL_NAME_free(n);
      return false;
    }
    return true;
  };
  for (const auto& dns : host.dnsNames) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!text || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return false;
    }
    GENERAL_NAME* n = GENERAL_NAME_new();
    if (n)
      GENERAL_NAME_set0_value(n, GEN_DNS, text);
    else
      ASN1_IA5STRING_free(text);
    if (!push(n)) return false;
  }
  for (const auto& addr : host.addresses) {
    ASN1_OCTET_STRING* octets = a2i_IPADDRESS(addr.c_str());
    if (!octets) {
      bad = addr;
      return false;
    }
    GENERAL_NAME* n = GENERAL_NAME_new();
    if (n)
      GENERAL_NAME_set0_value(n, GEN_IPADD, octets);
    else
      ASN1_OCTET_STRING_free(octets);
    if (!push(n)) return false;
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The DNS names (lower case) and raw address bytes the certificate names.
struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

AltNames altNamesOf(X509* cert) {
  AltNames out;
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      out.dns.push_back(
          lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<std::size_t>(ASN1_STRING_length(s)))));
    } else if (n->type == GEN_IPADD) {
      const ASN1_STRING* s = n->d.iPAddress;
      out.ips.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

Result<KeyedCertificate> makeAuthority(std::string_view commonName, std::time_t now) {
  auto key = newKey();
  if (!key) return fail(key.error());
  auto cert = newCertificate(key->get(), commonName, now, kAuthorityValidity);
  if (!cert) return fail(cert.error());
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1 ||
      !addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(c, c, NID_subject_key_identifier, "hash") ||
      X509_sign(c, key->get(), EVP_sha256()) == 0) {
    return fail(sslError("make authority"));
  }
  auto certPem = certText(c);
  if (!certPem) return fail(certPem.error());
  auto keyPem = keyText(key->get());
  if (!keyPem) return fail(keyPem.error());
  return KeyedCertificate{std::move(*certPem), std::move(*keyPem)};
}

Result<KeyedCertificate> signServerCertificate(const KeyedCertificate& authority,
                                                const HostIdentity& host, std::time_t now,
                                                std::string_view keyPem) {
  CertPtr caCert = readCert(authority.certPem);
  KeyPtr caKey = readKey(authority.keyPem);
  if (!caCert || !caKey) return fail(sslError("read authority"));
  KeyPtr key;
  if (keyPem.empty()) {
    auto made = newKey();
    if (!made) return fail(made.error());
    key = std::move(*made);
  } else if (key = readKey(keyPem); !key) {
    return fail(sslError("read server key"));
  }
  // The host's own name where it has one; browsers go by the alternative names anyway.
  std::string commonName = host.dnsNames.empty() ? "localhost" : host.dnsNames.front();
  for (const auto& n : host.dnsNames) {
    if (n != "localhost" && !n.ends_with(".local")) {
      commonName = n;
      break;
    }
  }
  auto cert = newCertificate(key.get(), commonName, now, kServerValidity);
  if (!cert) return fail(cert.error());
  X509* c = cert->get();
  std::string badAddress;
  if (X509_set_issuer_name(c, X509_get_subject_name(caCert.get())) != 1 ||
      !addExtension(c, caCert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(c, caCert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(c, caCert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(c, caCert.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(c, caCert.get(), NID_authority_key_identifier, "keyid:always") ||
      !addAltNames(c, host, badAddress)) {
    if (!badAddress.empty()) {
      ERR_clear_error();
      return failMsg(fmt::format("sign server certificate: not an IP address: {}", badAddress));
    }
    return fail(sslError("sign server certificate"));
  }
  if (X509_sign(c, caKey.get(), EVP_sha256()) == 0)
    return fail(sslError("sign server certificate"));
  auto certPem = certText(c);
  if (!certPem) return fail(certPem.error());
  auto outKey = keyText(key.get());
  if (!outKey) return fail(outKey.error());
  return KeyedCertificate{std::move(*certPem), std::move(*outKey)};
}

bool covers(std::string_view certPem, std::string_view authorityPem, const HostIdentity& host,
            std::time_t now) {
  CertPtr cert = readCert(certPem);
  CertPtr ca = readCert(authorityPem);
  bool good = cert && ca;
  if (good) {
    EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
    good = caKey && X509_verify(cert.get(), caKey) == 1;
  }
  if (good) {
    std::time_t renewAt = now + std::chrono::seconds(kRenewBefore).count();
    good = X509_cmp_time(X509_get0_notAfter(cert.get()), &renewAt) > 0;
  }
  if (good) {
    const AltNames names = altNamesOf(cert.get());
    for (const auto& dns : host.dnsNames) good = good && contains(names.dns, lower(dns));
    for (const auto& addr : host.addresses) {
      OctetsPtr raw(a2i_IPADDRESS(addr.c_str()));
      good = good && raw &&
             contains(names.ips, std::string(reinterpret_cast<const char*>(raw->data),
                                             static_cast<std::size_t>(raw->length)));
    }
  }
  ERR_clear_error();
  return good;
}

Result<std::string> fingerprint(std::string_view certPem) {
  CertPtr cert = readCert(certPem);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) {
    return fail(sslError("read certificate"));
  }
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", md[i]);
  }
  return out;
}

Result<std::string> toDer(std::string_view certPem) {
  CertPtr cert = readCert(certPem);
  if (!cert) return fail(sslError("read certificate"));
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return fail(sslError("encode certificate"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

bool readableKey(std::string_view keyPem) {
  bool ok = readKey(keyPem) != nullptr;
  ERR_clear_error();
  return ok;
}

}  // namespace evenko::tls
