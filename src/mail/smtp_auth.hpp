#pragma once
// SMTP authentication (RFC 4954): choosing a mechanism from what the server announces and
// running its exchange. The password goes to the server only, encoded as the mechanism
// asks; it is never part of an error text.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "mail/smtp_connection.hpp"

namespace evenko::mail {

enum class AuthMechanism { CramMd5, Login, Plain };

std::string_view mechanismName(AuthMechanism m);

// From the parameters of the server's AUTH announcement ("LOGIN PLAIN CRAM-MD5", any
// letter case): CRAM-MD5 when offered; otherwise LOGIN when LOGIN is offered and PLAIN is
// not; otherwise PLAIN (also when none of the three is offered: PLAIN is what servers
// support most widely).
AuthMechanism chooseAuthMechanism(std::string_view offered);

// Runs AUTH with the mechanism. Failure: "auth <MECHANISM>: <server reply or I/O error>",
// for example "auth PLAIN: 535 5.7.8 Authentication credentials invalid".
Status authenticate(SmtpConnection& conn, AuthMechanism m, const std::string& username,
                    const std::string& password);

}  // namespace evenko::mail
