#pragma once
// The mail record the mail jobs build and the interface they send it through. The records
// know nothing of tickets or codes; MailSender lets the jobs run against another sender in
// their tests.

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace evenko::mail {

// An image shown inside the HTML body, referenced there as "cid:" + ContentID.
struct EmbeddedImage {
  std::string ContentID;
  std::string Data;  // the image bytes
  std::string Filename;
};

// A file attached to the mail. It is always declared as a PDF, whatever its bytes are.
struct Attachment {
  std::string Data;  // the file bytes
  std::string Filename;
};

struct Message {
  std::vector<std::string> To;  // recipient addresses (bare addr-spec, "user@host")
  std::string Subject;          // UTF-8
  std::string Body;             // HTML for Send, plain text for SendPlainText (UTF-8)
  std::vector<EmbeddedImage> EmbeddedImages;
  std::vector<Attachment> Attachments;
};

// Delivers messages. An error's text carries the mail server's reply when the server
// refused (for example "rcpt to <a@b>: 550 invalid address"); callers inspect it to decide
// whether to retry. The context does not interrupt a delivery in progress.
class MailSender {
 public:
  virtual ~MailSender() = default;
  // An HTML mail with its embedded images and attachments.
  virtual Status Send(const Context& ctx, const Message& msg) = 0;
  // The same headers with Body as plain text; images and attachments are ignored.
  virtual Status SendPlainText(const Context& ctx, const Message& msg) = 0;
};

}  // namespace evenko::mail
