// The box's own certificates, checked by OpenSSL's verifier as a client would check them,
// and kept in files across starts.

#include "tls/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tls/server_certificate.hpp"

namespace evenko::tls {
namespace {

namespace fs = std::filesystem;

const HostIdentity kHostA{{"box", "box.local", "localhost"}, {"127.0.0.1", "192.168.1.5", "::1"}};
// The same box once the venue's DHCP server handed it another address.
const HostIdentity kHostB{{"box", "box.local", "localhost"},
                          {"10.0.0.7", "127.0.0.1", "192.168.1.5", "::1"}};

const std::time_t kNow = 1'800'000'000;

X509* readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// OpenSSL's answer for a TLS client that trusts only `authority` and connects to `name`
// (a DNS name or an IP address) at `now`: 0 (X509_V_OK) when it accepts.
int verifyAs(const std::string& authority, const std::string& server, const std::string& name,
             std::time_t now) {
  X509* ca = readCert(authority);
  X509* leaf = readCert(server);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(param, now);
  if (name.find_first_not_of("0123456789.:abcdef") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  const int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leaf);
  X509_free(ca);
  return result;
}

TEST(Certificate, ServerCertificateIsTrustedThroughTheAuthorityForEveryNameAndAddress) {
  auto ca = makeAuthority("Evenko local authority box", kNow);
  ASSERT_TRUE(ca) << ca.error().text();
  auto server = signServerCertificate(*ca, kHostA, kNow);
  ASSERT_TRUE(server) << server.error().text();
  struct Case {
    std::string name;
    std::time_t at;
    int want;
  };
  const std::time_t day = 86400;
  const Case cases[] = {
      {"box", kNow, X509_V_OK},
      {"BOX.local", kNow, X509_V_OK},
      {"localhost", kNow, X509_V_OK},
      {"127.0.0.1", kNow, X509_V_OK},
      {"192.168.1.5", kNow, X509_V_OK},
      {"::1", kNow, X509_V_OK},
      {"10.0.0.7", kNow, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"other.local", kNow, X509_V_ERR_HOSTNAME_MISMATCH},
      {"box", kNow + 396 * day, X509_V_OK},
      {"box", kNow + 398 * day, X509_V_ERR_CERT_HAS_EXPIRED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, verifyAs(ca->certPem, server->certPem, c.name, c.at)) << c.name;
  }
  // Another box's authority does not vouch for it.
  auto stranger = makeAuthority("Evenko local authority elsewhere", kNow);
  ASSERT_TRUE(stranger);
  EXPECT_NE(X509_V_OK, verifyAs(stranger->certPem, server->certPem, "box", kNow));
}

TEST(Certificate, CoversTellsWhenToSignAnew) {
  auto ca = makeAuthority("Evenko local authority box", kNow);
  ASSERT_TRUE(ca);
  auto forA = signServerCertificate(*ca, kHostA, kNow);
  ASSERT_TRUE(forA);
  auto stranger = makeAuthority("Evenko local authority elsewhere", kNow);
  ASSERT_TRUE(stranger);
  HostIdentity renamed = kHostA;
  renamed.dnsNames.push_back("hall-2.local");
  struct Case {
    std::string name;
    const HostIdentity& host;
    std::string authority;
    std::time_t at;
    bool want;
  };
  const std::time_t day = 86400;
  const Case cases[] = {
      {"same host", kHostA, ca->certPem, kNow, true},
      {"an address arrived", kHostB, ca->certPem, kNow, false},
      {"a name arrived", renamed, ca->certPem, kNow, false},
      {"an address went", {kHostA.dnsNames, {"127.0.0.1"}}, ca->certPem, kNow, true},
      {"another authority", kHostA, stranger->certPem, kNow, false},
      {"31 days left", kHostA, ca->certPem, kNow + 365 * day, true},
      {"29 days left", kHostA, ca->certPem, kNow + 367 * day, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, covers(forA->certPem, c.authority, c.host, c.at)) << c.name;
  }

  // Signed anew for B with the same key: B is covered, the key stays.
  auto forB = signServerCertificate(*ca, kHostB, kNow, forA->keyPem);
  ASSERT_TRUE(forB) << forB.error().text();
  EXPECT_TRUE(covers(forB->certPem, ca->certPem, kHostB, kNow));
  EXPECT_EQ(forA->keyPem, forB->keyPem);
  EXPECT_EQ(X509_V_OK, verifyAs(ca->certPem, forB->certPem, "10.0.0.7", kNow));

  auto bad = signServerCertificate(*ca, {{"box"}, {"not-an-address"}}, kNow);
  ASSERT_FALSE(bad);
  EXPECT_NE(std::string::npos, bad.error().text().find("not-an-address")) << bad.error().text();
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/evenko-tls-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned modeOf(const fs::path& p) {
  struct stat st = {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ServerCertificate, MadeOnceKeptAcrossStartsAndSignedAnewForANewAddress) {
  TempDir dir;
  HostIdentity host = kHostA;
  auto discover = [&host] { return host; };
  auto open = [&] {
    return ServerCertificate::open(
        {.certFile = {}, .keyFile = {}, .dir = dir.path(), .discover = discover});
  };
  auto first = open();
  ASSERT_TRUE(first) << first.error().text();
  auto made = (*first)->current();
  EXPECT_TRUE(made->authority);
  EXPECT_EQ(fingerprint(fileText(dir.path() / kAuthorityCertFile)).value_or(""), made->fingerprint);
  EXPECT_EQ(0600u, modeOf(dir.path() / kAuthorityKeyFile));
  EXPECT_EQ(0600u, modeOf(dir.path() / kServerKeyFile));
  const std::string serverCert = fileText(dir.path() / kServerCertFile);
  first->reset();

  // A restart on the same network: the same authority and the same certificate.
  auto second = open();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(made->fingerprint, (*second)->current()->fingerprint);
  EXPECT_EQ(serverCert, (*second)->current()->chainPem);
  EXPECT_EQ(false, (*second)->refresh().value_or(true));

  // An address arrives while running: the same authority signs a certificate naming it.
  host = kHostB;
  EXPECT_EQ(true, (*second)->refresh().value_or(false));
  auto renewed = (*second)->current();
  EXPECT_EQ(made->fingerprint, renewed->fingerprint);
  EXPECT_NE(serverCert, renewed->chainPem);
  EXPECT_EQ(renewed->chainPem, fileText(dir.path() / kServerCertFile));
  EXPECT_TRUE(covers(renewed->chainPem, fileText(dir.path() / kAuthorityCertFile), kHostB,
                     std::time(nullptr)));
  EXPECT_EQ(kHostB, renewed->host);
  EXPECT_EQ(0600u, modeOf(dir.path() / kServerKeyFile));
}

TEST(ServerCertificate, GivenFilesThatCannotBeReadStopTheStart) {
  TempDir dir;
  std::ofstream(dir.path() / "bad.pem") << "not a certificate\n";
  struct Case {
    std::string name;
    std::string cert, key;
    std::string want;
  };
  const Case cases[] = {
      {"missing", (dir.path() / "none.pem").string(), (dir.path() / "none.key").string(),
       "tls.cert_file"},
      {"not PEM", (dir.path() / "bad.pem").string(), (dir.path() / "bad.pem").string(),
       "tls.cert_file"},
  };
  for (const auto& c : cases) {
    auto opened = ServerCertificate::open(
        {.certFile = c.cert, .keyFile = c.key, .dir = {}, .discover = [] { return kHostA; }});
    ASSERT_FALSE(opened) << c.name;
    EXPECT_NE(std::string::npos, opened.error().text().find(c.want)) << opened.error().text();
  }
}

}  // namespace
}  // namespace evenko::tls
