#include "tls/server_certificate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.hpp"
#include "tls/host_identity.hpp"

namespace evenko::tls {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivate = 0600;
constexpr mode_t kPublic = 0644;

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> readIfExists(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failMsg(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return failMsg(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  return std::optional<std::string>(text.str());
}

// Written beside under a temporary name created with its final mode (a private key is
// never readable by others, not even for a moment), flushed to disk, then renamed over
// the old file: a reader sees the old file or the new one, never half of one.
Status writeFileReplacing(const fs::path& path, std::string_view content, mode_t mode) {
  const std::string temp = path.string() + ".new";
  auto failed = [&](std::string_view step) {
    return failMsg(fmt::format("{} {}: {}", step, temp, std::strerror(errno)));
  };
  ::unlink(temp.c_str());  // left by a start that died while writing
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failed("create");
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status st = failed("write");
      ::close(fd);
      ::unlink(temp.c_str());
      return st;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return failed("write");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return failMsg(fmt::format("rename {}: {}", path.string(), std::strerror(errno)));
  }
  return {};
}

// The name a user sees in the phone's list of installed profiles.
std::string authorityName(const HostIdentity& host) {
  for (const auto& n : host.dnsNames) {
    if (n != "localhost" && !n.ends_with(".local")) return "Evenko local authority " + n;
  }
  return "Evenko local authority";
}

std::time_t nowSeconds() { return std::time(nullptr); }

boost::json::array textArray(const std::vector<std::string>& v) {
  boost::json::array out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

}  // namespace

Result<std::unique_ptr<ServerCertificate>> ServerCertificate::open(CertificateOptions opts) {
  if (!opts.discover) opts.discover = currentHostIdentity;
  std::unique_ptr<ServerCertificate> c(new ServerCertificate(std::move(opts)));
  const bool given = !c->opts_.certFile.empty() || !c->opts_.keyFile.empty();
  if (auto st = given ? c->loadGiven() : c->loadOrMake(); !st) return fail(st.error());
  return c;
}

ServerCertificate::~ServerCertificate() { stopWatching(); }

void ServerCertificate::stopWatching() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<const CertificateState> ServerCertificate::current() const {
  std::lock_guard lock(mu_);
  return state_;
}

Status ServerCertificate::loadGiven() {
  auto readGiven = [](std::string_view key, const std::string& path) -> Result<std::string> {
    if (path.empty()) return failMsg(fmt::format("{} is required with a given certificate", key));
    auto text = readIfExists(path);
    if (!text) return fail(wrap(text.error(), "{}", key));
    if (!*text) return failMsg(fmt::format("{} {}: no such file", key, path));
    return std::move(**text);
  };
  auto cert = readGiven("tls.cert_file", opts_.certFile);
  if (!cert) return fail(cert.error());
  auto key = readGiven("tls.key_file", opts_.keyFile);
  if (!key) return fail(key.error());
  auto fp = fingerprint(*cert);
  if (!fp) return fail(wrap(fp.error(), "tls.cert_file {}", opts_.certFile));
  if (!readableKey(*key)) {
    return failMsg(fmt::format("tls.key_file {}: not a PEM private key", opts_.keyFile));
  }
  auto state = std::make_shared<CertificateState>();
  state->chainPem = std::move(*cert);
  state->keyPem = std::move(*key);
  state->fingerprint = std::move(*fp);
  state->host = opts_.discover();
  std::lock_guard lock(mu_);
  state_ = std::move(state);
  return {};
}

Status ServerCertificate::loadOrMake() {
  const fs::path& dir = opts_.dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failMsg(fmt::format("create {}: {}", dir.string(), ec.message()));
  const HostIdentity host = opts_.discover();
  const std::time_t now = nowSeconds();

  auto caCert = readIfExists(dir / kAuthorityCertFile);
  if (!caCert) return fail(caCert.error());
  auto caKey = readIfExists(dir / kAuthorityKeyFile);
  if (!caKey) return fail(caKey.error());
  if (*caCert && *caKey) {
    // An authority a user may already trust is never replaced behind their back.
    if (!fingerprint(**caCert) || !readableKey(**caKey)) {
      return failMsg(
          fmt::format("{}: unreadable local authority (remove {} and {} to make a new one)",
                      dir.string(), kAuthorityCertFile, kAuthorityKeyFile));
    }
    authority_ = {std::move(**caCert), std::move(**caKey)};
  } else {
    auto made = makeAuthority(authorityName(host), now);
    if (!made) return fail(made.error());
    if (auto st = writeFileReplacing(dir / kAuthorityKeyFile, made->keyPem, kPrivate); !st)
      return st;
    if (auto st = writeFileReplacing(dir / kAuthorityCertFile, made->certPem, kPublic); !st)
      return st;
    authority_ = std::move(*made);
    log::info(Context::background(), "local certificate authority made",
              {{"file", (dir / kAuthorityCertFile).string()}});
  }

  auto serverKey = readIfExists(dir / kServerKeyFile);
  if (!serverKey) return fail(serverKey.error());
  auto serverCert = readIfExists(dir / kServerCertFile);
  if (!serverCert) return fail(serverCert.error());
  if (*serverKey && readableKey(**serverKey)) {
    serverKeyPem_ = std::move(**serverKey);
    if (*serverCert && covers(**serverCert, authority_.certPem, host, now)) {
      publish({std::move(**serverCert), serverKeyPem_}, host);
      return {};
    }
  } else {
    auto first = signServerCertificate(authority_, host, now);
    if (!first) return fail(first.error());
    if (auto st = writeFileReplacing(dir / kServerKeyFile, first->keyPem, kPrivate); !st) return st;
    serverKeyPem_ = first->keyPem;
  }
  return signFor(host);
}

Status ServerCertificate::signFor(const HostIdentity& host) {
  auto server = signServerCertificate(authority_, host, nowSeconds(), serverKeyPem_);
  if (!server) return fail(server.error());
  if (auto st = writeFileReplacing(opts_.dir / kServerCertFile, server->certPem, kPublic); !st) {
    return st;
  }
  log::info(Context::background(), "tls certificate made",
            {{"names", textArray(host.dnsNames)}, {"addresses", textArray(host.addresses)}});
  publish(*server, host);
  return {};
}

void ServerCertificate::publish(const KeyedCertificate& server, HostIdentity host) {
  auto state = std::make_shared<CertificateState>();
  state->chainPem = server.certPem;
  state->keyPem = server.keyPem;
  state->fingerprint = fingerprint(authority_.certPem).value_or("");
  state->authority = true;
  state->authorityDer = toDer(authority_.certPem).value_or("");
  state->host = std::move(host);
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

Result<bool> ServerCertificate::refresh() {
  const HostIdentity host = opts_.discover();
  auto now = current();
  if (now->authority && !covers(now->chainPem, authority_.certPem, host, nowSeconds())) {
    if (auto st = signFor(host); !st) return fail(st.error());
    return true;
  }
  if (now->host != host) {  // an address gone: still covered, but no longer one to offer
    auto moved = std::make_shared<CertificateState>(*now);
    moved->host = host;
    std::lock_guard lock(mu_);
    state_ = std::move(moved);
  }
  return false;
}

void ServerCertificate::watch(Duration period,
                              std::function<void(const CertificateState&)> onChange) {
  watcher_ = std::thread([this, period, onChange = std::move(onChange)] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, period, [this] { return stopping_; })) {
      lock.unlock();
      auto changed = refresh();
      if (!changed) {
        log::warn(Context::background(), "tls certificate refresh failed",
                  {{"error", log::errValue(changed.error())}});
      } else if (*changed && onChange) {
        onChange(*current());
      }
      lock.lock();
    }
  });
}

}  // namespace evenko::tls
