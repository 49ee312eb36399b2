#pragma once
// Parsing of one mailbox under RFC 5322: a bare addr-spec ("name@example.org"), or a
// display name followed by the address in angle brackets ("Ann <ann@example.org>"), with
// comments and folding white space where the grammar allows them, quoted local parts,
// domain literals, UTF-8 text (RFC 6532), and a group holding exactly one mailbox.
// Obsolete forms other than the phrase's are refused.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace evenko::mail {

struct Address {
  std::string name;  // display name as written (quotes and escapes removed)
  std::string address;  // local-part@domain
};

// The one mailbox of `text`; errors are short texts such as "mail: missing @ in addr-spec".
Result<Address> parseAddress(std::string_view text);

}  // namespace evenko::mail
