#pragma once
// multipart/form-data bodies (RFC 7578): the fields and files of an HTML form upload.
//
// The body is read whole: the route's body limit bounds it before it reaches the parser,
// and the parts are views into it, so a form costs no memory beyond its body. The reader
// is strict: anything it cannot read exactly (no boundary, a part without its
// form-data name, a header line without a colon, a missing closing delimiter, more parts
// or header bytes than allowed) is an error, never a partial form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace evenko::http {

struct FormPart {
  std::string name;                     // the form field's name
  std::optional<std::string> filename;  // present for a file part (may be empty)
  std::string contentType;              // as declared; empty when not given
  std::string_view body;                // a view into the parsed body
};

struct MultipartLimits {
  std::size_t maxParts = 64;
  std::size_t maxHeaderBytes = 8 * 1024;  // of one part's header block
};

class MultipartForm {
 public:
  // contentType: the request's Content-Type header; it must be multipart/form-data with a
  // boundary. The form keeps views into body, which must outlive it.
  static Result<MultipartForm> parse(std::string_view contentType, std::string_view body,
                                     MultipartLimits limits = {});

  // The first part of that name, if any.
  const FormPart* part(std::string_view name) const;
  // The first field of that name that is not a file; empty when there is none.
  std::string_view value(std::string_view name) const;
  const std::vector<FormPart>& parts() const { return parts_; }

 private:
  std::vector<FormPart> parts_;
};

// The boundary parameter of a multipart/form-data Content-Type; an error when the type
// is another or the boundary is missing or not 1..70 characters.
Result<std::string> formBoundary(std::string_view contentType);

}  // namespace evenko::http
