/*
 * Runs one authentication exchange over an open SMTP connection and picks the mechanism for it. A
 * caller passes the server's announced list to chooseAuthMechanism and hands the result to
 * authenticate, which leaves the dialogue to exchange and puts the mechanism name before an error.
 * Each message of the dialogue goes through step, which takes one exact reply code as success, so
 * the first unexpected reply ends the exchange. No state is kept here between calls.
 */
#include "mail/smtp_auth.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <optional>

#include "mail/mime_writer.hpp"

namespace evenko::mail {

namespace {

// Compares whole words, so "PLAINTEXT" does not count as "PLAIN". Only the offered side is
// upper-cased, so mechanism must be passed in upper case.
bool offers(std::string_view offered, std::string_view mechanism) {
  std::size_t pos = 0;
  while (pos < offered.size()) {
    std::size_t end = offered.find(' ', pos);
    if (end == std::string_view::npos) end = offered.size();
    std::string_view word = offered.substr(pos, end - pos);
    // The sizes must be compared first, because std::equal reads as many characters of mechanism
    // as word has.
    if (word.size() == mechanism.size() &&
        std::equal(word.begin(), word.end(), mechanism.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts three bytes for every four characters, padding included. "YWI=" gives n
  // = 3, and taking off one padding byte leaves "ab".
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// RFC 2195: the user name, a space and the HMAC-MD5 of the challenge keyed with the
// password, in lower-case hexadecimal.
std::string cramMd5Response(const std::string& username, const std::string& password,
                            std::string_view challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length);
  std::string out = username + ' ';
  // MD5 gives 16 bytes, hence 32 digits; the width of two keeps leading zeros, so byte 10 becomes
  // "0a".
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Sends one step and checks the reply code.
Result<SmtpReply> step(SmtpConnection& conn, std::string_view line, int want) {
  auto reply = conn.command(line);
  if (!reply) return reply;
  // The error is built from the reply and not from line, which may hold the encoded password.
  if (reply->code != want) return failMsg(reply->text());
  return reply;
}

Status exchange(SmtpConnection& conn, AuthMechanism m, const std::string& username,
                const std::string& password) {
  switch (m) {
    case AuthMechanism::Plain: {
      // The layout is an empty authorization identity, NUL, user name, NUL, password: "u" and "p"
      // give the four bytes 0, u, 0, p. The NULs are added as characters because a "\0" literal
      // would be read as an empty string.
      std::string credentials = std::string(1, '\0') + username + '\0' + password;
      if (auto r = step(conn, "AUTH PLAIN " + base64Encode(credentials), 235); !r) {
        return fail(r.error());
      }
      return {};
    }
    case AuthMechanism::Login: {
      if (auto r = step(conn, "AUTH LOGIN", 334); !r) return fail(r.error());
      if (auto r = step(conn, base64Encode(username), 334); !r) return fail(r.error());
      if (auto r = step(conn, base64Encode(password), 235); !r) return fail(r.error());
      return {};
    }
    case AuthMechanism::CramMd5: {
      auto challenge = step(conn, "AUTH CRAM-MD5", 334);
      if (!challenge) return fail(challenge.error());
      std::string encoded = challenge->lines.empty() ? "" : challenge->lines.front();
      auto decoded = base64Decode(encoded);
      if (!decoded) return failMsg(fmt::format("malformed challenge {:?}", encoded));
      std::string response = cramMd5Response(username, password, *decoded);
      if (auto r = step(conn, base64Encode(response), 235); !r) return fail(r.error());
      return {};
    }
  }
  return failMsg("unknown mechanism");
}

}  // namespace

std::string_view mechanismName(AuthMechanism m) {
  switch (m) {
    case AuthMechanism::CramMd5:
      return "CRAM-MD5";
    case AuthMechanism::Login:
      return "LOGIN";
    case AuthMechanism::Plain:
      return "PLAIN";
  }
  return "PLAIN";
}

AuthMechanism chooseAuthMechanism(std::string_view offered) {
  if (offers(offered, "CRAM-MD5")) return AuthMechanism::CramMd5;
  // "LOGIN PLAIN" therefore yields Plain, and "LOGIN" alone yields Login.
  if (offers(offered, "LOGIN") && !offers(offered, "PLAIN")) return AuthMechanism::Login;
  return AuthMechanism::Plain;
}

Status authenticate(SmtpConnection& conn, AuthMechanism m, const std::string& username,
                    const std::string& password) {
  if (auto s = exchange(conn, m, username, password); !s) {
    return fail(wrap(s.error(), "auth {}", mechanismName(m)));
  }
  return {};
}

}  // namespace evenko::mail
