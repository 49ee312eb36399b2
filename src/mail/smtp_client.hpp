#pragma once
// The e-mail client: writes a Message as MIME (mime_writer.hpp) and delivers it to the
// configured SMTP server over a new connection per message, counting every attempt in the
// counter "emails.sent" with the attribute status "success" or "error".
//
// Delivery: connect within 10 s; TLS from the first byte when the port is 465, otherwise
// STARTTLS when the server announces it, otherwise plain text; the server certificate is
// always checked against the configured host name. With a user name configured and AUTH
// announced, authenticate (CRAM-MD5, else LOGIN when PLAIN is not offered, else PLAIN);
// the mechanism chosen on the first authenticated delivery is kept for later ones. Then
// MAIL FROM with the sender address, one RCPT TO per recipient, DATA, QUIT.
//
// Why our own SMTP conversation (smtp_connection.hpp, on Asio and OpenSSL) and not
// libcurl's SMTP: every rule above depends on what the server announces in its EHLO reply
// (STARTTLS, the AUTH list, LOGIN only without PLAIN, the mechanism kept), and the mail
// jobs classify failures by the server's reply text ("550 invalid address", rate-limit
// phrases). libcurl hides the EHLO reply, picks the mechanism by its own preference and
// reports a refused command by its code only, so both would have to be scraped from its
// debug trace. Speaking the few commands ourselves keeps those decisions plain code.
//
// Errors name the failed step and carry the server's reply, for example
// "rcpt to <a@b.c>: 550 invalid address" or "auth LOGIN: 535 ..."; an address that cannot
// be put on the wire fails before connecting with "invalid address ...". The password
// never appears in errors or logs.
//
// Thread-safe: deliveries share nothing but the chosen mechanism.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "mail/message.hpp"
#include "mail/mime_writer.hpp"
#include "mail/smtp_auth.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::mail {

inline constexpr int kImplicitTlsPort = 465;
inline constexpr std::chrono::seconds kConnectTimeout{10};
// Limit of every exchange after connecting (RFC 5321 4.5.3.2 suggests minutes per
// command); a server that stops answering must not hold a mail job forever.
inline constexpr std::chrono::minutes kExchangeTimeout{5};

// The `email` settings the client needs, copied at assembly.
struct Config {
  std::string Host;
  int Port = 0;
  std::string Username;  // empty: no authentication
  std::string Password;  // secret: never logged
  std::string SenderName;
  std::string FromEmail;
  // PEM file of the authorities a TLS server's certificate must chain to; empty: the
  // system's store. Host name verification is on whatever this says.
  std::string CaFile;
  // TLS from the first byte. Unset (as the assembly leaves it): exactly when Port is 465.
  // Set to reach a TLS-first server on another port (tests use a free port).
  std::optional<bool> ImplicitTls;
};

// Whether a delivery with this configuration speaks TLS from the first byte.
bool usesImplicitTls(const Config& config);

class Client : public MailSender {
 public:
  explicit Client(Config config);

  Status Send(const Context& ctx, const Message& msg) override;
  Status SendPlainText(const Context& ctx, const Message& msg) override;

 private:
  Status sendCounted(const Context& ctx, const Message& msg, BodyType type);
  Status deliver(const Context& ctx, const Message& msg, BodyType type);
  // The kept mechanism, or the one chosen from `offered` (which is then kept).
  AuthMechanism mechanismFor(std::string_view offered);

  // Constant after construction.
  Config config_;
  bool implicitTls_;
  std::string localName_;  // our name in EHLO
  telemetry::Int64Counter sent_;

  std::mutex mu_;
  std::optional<AuthMechanism> mechanism_;  // guarded by mu_
};

}  // namespace evenko::mail
