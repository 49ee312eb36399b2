#pragma once
// Writes a Message as the text handed to the SMTP DATA command: CRLF line ends, 7-bit
// only (UTF-8 text parts in quoted-printable, images and attachments in base64, non-ASCII
// header text as RFC 2047 encoded words), so the mail needs no SMTP extension on its way.
//
// Headers, in order: From, To, Subject, Content-Language: ru, Mime-Version: 1.0, Date,
// Message-ID, then the content headers. Layout of an HTML mail:
//   text/html                                      no images, no attachments
//   multipart/related(text/html, image...)         with embedded images
//   multipart/mixed(<one of the above>, pdf...)    with attachments
// A plain-text mail is a single text/plain part. Boundaries begin with "=_", which neither
// quoted-printable nor base64 output can contain, so they never clash with a part's text.
//
// The writer does not validate addresses; the SMTP client checks them before writing.

#include <chrono>
#include <string>
#include <string_view>

#include "mail/message.hpp"

namespace evenko::mail {

enum class BodyType { Html, PlainText };

struct Sender {
  std::string name;   // display name, any UTF-8; empty: the bare address
  std::string email;  // addr-spec
};

// The whole message. `date` is written in the machine's local time zone.
std::string writeMime(const Sender& from, const Message& msg, BodyType type,
                      std::chrono::system_clock::time_point date);

// "Mon, 02 Jan 2006 15:04:05 +0300": the RFC 5322 date in the local time zone.
std::string formatMailDate(std::chrono::system_clock::time_point t);

// Standard base64 with padding, on one line.
std::string base64Encode(std::string_view bytes);

}  // namespace evenko::mail
