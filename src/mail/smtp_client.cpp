#include "mail/smtp_client.hpp"

#include <boost/asio/ip/host_name.hpp>

#include <cctype>
#include <initializer_list>
#include <map>

#include "log/log.hpp"
#include "mail/smtp_connection.hpp"

namespace evenko::mail {

namespace {

// Service extensions from an EHLO reply: keyword (upper case) → its parameters.
using Extensions = std::map<std::string, std::string>;

Extensions parseExtensions(const SmtpReply& ehlo) {
  Extensions ext;
  // The first line is the server's greeting; each later line is "KEYWORD params".
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string_view line = ehlo.lines[i];
    // Some old servers announce "AUTH=LOGIN PLAIN" besides the standard form.
    std::size_t end = line.find_first_of(" =");
    std::string keyword(line.substr(0, end));
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string params(end == std::string_view::npos ? "" : line.substr(end + 1));
    ext.emplace(std::move(keyword), std::move(params));  // the first announcement wins
  }
  return ext;
}

// Checks that an address can go into a command line and a header as it is. Failure:
// "invalid address %q: <why>", a text the mail jobs treat as permanent.
Status checkAddress(std::string_view address) {
  auto invalid = [&](std::string_view why) {
    return failMsg(fmt::format("invalid address {:?}: {}", address, why));
  };
  if (address.empty()) return invalid("empty");
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return invalid("contains white space or a control character");
    if (c == '<' || c == '>' || c == ',') return invalid("contains one of <>,");
  }
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return invalid("not of the form user@domain");
  }
  return {};
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The outcome of one command: the step's name before the server's reply or the I/O error.
Status expect(const Result<SmtpReply>& reply, std::initializer_list<int> codes,
              std::string_view step) {
  if (!reply) return fail(wrap(reply.error(), "{}", step));
  if (std::find(codes.begin(), codes.end(), reply->code) == codes.end()) {
    return failMsg(fmt::format("{}: {}", step, reply->text()));
  }
  return {};
}

// EHLO, falling back to HELO (and no extensions) for a server that does not know it.
Result<Extensions> hello(SmtpConnection& conn, const std::string& localName) {
  auto ehlo = conn.command("EHLO " + localName);
  if (!ehlo) return fail(wrap(ehlo.error(), "ehlo"));
  if (ehlo->code == 250) return parseExtensions(*ehlo);
  if (auto s = expect(conn.command("HELO " + localName), {250}, "helo"); !s) {
    return fail(s.error());
  }
  return Extensions{};
}

std::string ourHostName() {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  bool usable = !ec && !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
  return usable ? name : "localhost";
}

}  // namespace

bool usesImplicitTls(const Config& config) {
  return config.ImplicitTls.value_or(config.Port == kImplicitTlsPort);
}

Client::Client(Config config)
    : config_(std::move(config)),
      implicitTls_(usesImplicitTls(config_)),
      localName_(ourHostName()),
      sent_({"pkg/emails", "emails.sent", "1", "Total number of emails sent"}) {}

Status Client::Send(const Context& ctx, const Message& msg) {
  return sendCounted(ctx, msg, BodyType::Html);
}

Status Client::SendPlainText(const Context& ctx, const Message& msg) {
  return sendCounted(ctx, msg, BodyType::PlainText);
}

Status Client::sendCounted(const Context& ctx, const Message& msg, BodyType type) {
  Status s = deliver(ctx, msg, type);
  sent_.add(1, {{"status", s ? "success" : "error"}});
  return s;
}

AuthMechanism Client::mechanismFor(std::string_view offered) {
  std::lock_guard l(mu_);
  if (!mechanism_) mechanism_ = chooseAuthMechanism(offered);
  return *mechanism_;
}

Status Client::deliver(const Context& ctx, const Message& msg, BodyType type) {
  if (msg.To.empty()) return failMsg("no recipients");
  if (auto s = checkAddress(config_.FromEmail); !s) return s;
  bool asciiEnvelope = isAscii(config_.FromEmail);
  for (const auto& to : msg.To) {
    if (auto s = checkAddress(to); !s) return s;
    asciiEnvelope = asciiEnvelope && isAscii(to);
  }
  std::string data = writeMime(Sender{config_.SenderName, config_.FromEmail}, msg, type,
                               std::chrono::system_clock::now());

  auto dialed = SmtpConnection::dial(config_.Host, config_.Port, kConnectTimeout, kExchangeTimeout);
  if (!dialed) return fail(dialed.error());
  SmtpConnection& conn = **dialed;
  const TlsOptions tls{config_.Host, config_.CaFile};
  if (implicitTls_) {
    if (auto s = conn.startTls(tls); !s) return s;
  }
  if (auto s = expect(conn.readReply(), {220}, "greeting"); !s) return s;
  auto ext = hello(conn, localName_);
  if (!ext) return fail(ext.error());
  if (!conn.tls() && ext->contains("STARTTLS")) {
    if (auto s = expect(conn.command("STARTTLS"), {220}, "starttls"); !s) return s;
    if (auto s = conn.startTls(tls); !s) return s;
    ext = hello(conn, localName_);  // the announcements before TLS no longer count
    if (!ext) return fail(ext.error());
  }

  std::optional<AuthMechanism> used;
  if (!config_.Username.empty()) {
    if (auto auth = ext->find("AUTH"); auth != ext->end()) {
      used = mechanismFor(auth->second);
      if (auto s = authenticate(conn, *used, config_.Username, config_.Password); !s) return s;
    }
  }

  // Our message is 7-bit; only addresses beyond ASCII need the SMTPUTF8 extension.
  std::string mailParams = !asciiEnvelope && ext->contains("SMTPUTF8") ? " SMTPUTF8" : "";
  if (auto s = expect(conn.command("MAIL FROM:<" + config_.FromEmail + ">" + mailParams), {250},
                      fmt::format("mail from <{}>", config_.FromEmail));
      !s) {
    return s;
  }
  for (const auto& to : msg.To) {
    if (auto s = expect(conn.command("RCPT TO:<" + to + ">"), {250, 251},
                        fmt::format("rcpt to <{}>", to));
        !s) {
      return s;
    }
  }
  if (auto s = expect(conn.command("DATA"), {354}, "data"); !s) return s;
  if (auto s = expect(conn.sendData(data), {250}, "data"); !s) return s;
  // The server has taken the mail: a failing QUIT must not make the caller send it again.
  (void)conn.command("QUIT");

  log::debug(ctx, "email delivered",
             {{"smtp_host", config_.Host},
              {"smtp_port", config_.Port},
              {"recipients", static_cast<std::int64_t>(msg.To.size())},
              {"tls", conn.tls()},
              {"auth", used ? std::string(mechanismName(*used)) : std::string("none")}});
  return {};
}

}  // namespace evenko::mail
