#pragma once
// The certificate the HTTPS listener presents. Either given (a certificate chain file and
// its key file, read once at start) or made by the box: on first start a local authority
// and a server certificate it signs are written into a directory (beside the database),
// private keys created with mode 0600; later starts reuse them (same authority, same
// fingerprint to compare on a phone), and the server certificate is signed anew by the
// same authority when the box's names or addresses are not all in it or its end is near.
//
// watch() checks the addresses periodically on a thread of its own (a DHCP address that
// arrives after start is the common case at a venue) and hands a newly signed certificate to
// its callback. current() is safe from any thread; open() and watch() are called once.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "tls/certificate.hpp"

namespace evenko::tls {

inline constexpr std::string_view kAuthorityCertFile = "evenko-ca.crt";
inline constexpr std::string_view kAuthorityKeyFile = "evenko-ca.key";
inline constexpr std::string_view kServerCertFile = "evenko-server.crt";
inline constexpr std::string_view kServerKeyFile = "evenko-server.key";

struct CertificateOptions {
  std::string certFile;  // both given: the certificate comes from these files
  std::string keyFile;
  std::filesystem::path dir;  // otherwise the box's own files live here
  // Who the box is now; the system's view unless a test says otherwise.
  std::function<HostIdentity()> discover = {};
};

// What the listener presents and what the API tells about it.
struct CertificateState {
  std::string chainPem;
  std::string keyPem;
  // The local authority's fingerprint when the box made the certificate (what a user
  // compares when trusting it), else the given certificate's.
  std::string fingerprint;
  bool authority = false;
  std::string authorityDer;  // empty with a given certificate
  HostIdentity host;         // as last looked at
};

class ServerCertificate {
 public:
  // Reads the given files, or reuses and, where needed, makes the box's own. Errors name
  // the file and the reason ("tls.cert_file /x.pem: ...", "write /dir/evenko-ca.key: ...").
  static Result<std::unique_ptr<ServerCertificate>> open(CertificateOptions opts);
  ~ServerCertificate();

  std::shared_ptr<const CertificateState> current() const;

  // Looks at the names and addresses again and signs a new server certificate when the
  // present one does not cover them; true when it did. Always false for given files.
  Result<bool> refresh();

  // Calls refresh every `period` until destruction, and onChange with the new state
  // after every new signature; failures are logged ("tls certificate refresh failed").
  void watch(Duration period, std::function<void(const CertificateState&)> onChange);
  // Ends the watching thread (waits for a refresh under way). Idempotent.
  void stopWatching();

 private:
  explicit ServerCertificate(CertificateOptions opts) : opts_(std::move(opts)) {}
  Status loadGiven();
  Status loadOrMake();
  // Signs for `host` with the kept server key and stores the certificate.
  Status signFor(const HostIdentity& host);
  void publish(const KeyedCertificate& server, HostIdentity host);

  const CertificateOptions opts_;
  KeyedCertificate authority_;  // set once by open()
  std::string serverKeyPem_;    // set once by open()

  mutable std::mutex mu_;  // guards the members below
  std::shared_ptr<const CertificateState> state_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace evenko::tls
