/*
 * Splits a multipart/form-data body into parts without copying their contents. The boundary comes
 * from the Content-Type header through parseTyped, which also reads each part's
 * Content-Disposition. MultipartForm::parse then walks the body with one position that moves from
 * delimiter to headers to content and on to the next delimiter. The first error ends the walk and
 * discards the parts gathered so far.
 */
#include "http/multipart.hpp"

#include <cctype>
#include <utility>

#include "core/strings.hpp"

namespace evenko::http {

namespace {

struct Param {
  std::string key;  // lower case
  std::string value;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `type; key=value; key="quoted \"value\""` → the type (lower case) and its parameters.
Result<std::pair<std::string, std::vector<Param>>> parseTyped(std::string_view header) {
  const std::size_t semi = header.find(';');
  std::pair<std::string, std::vector<Param>> out;
  out.first = lower(str::trimSpace(header.substr(0, semi)));
  if (out.first.empty()) return failMsg("empty type");
  // Without a semicolon there are no parameters, and starting at the end skips the loop.
  std::size_t i = semi == std::string_view::npos ? header.size() : semi + 1;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ';')) ++i;
    if (i >= header.size()) break;
    const std::size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return failMsg("parameter without value");
    Param p;
    p.key = lower(str::trimSpace(header.substr(i, eq - i)));
    if (p.key.empty()) return failMsg("parameter without name");
    i = eq + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    if (i < header.size() && header[i] == '"') {
      // Reads up to the closing quote, so a semicolon inside the quotes stays in the value. A
      // backslash makes the next character literal: "a\"b" gives a"b.
      for (++i;; ++i) {
        if (i >= header.size()) return failMsg("unterminated quoted parameter");
        if (header[i] == '"') break;
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        p.value += header[i];
      }
      ++i;  // the closing quote
      while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
      // Only blanks may stand between the closing quote and the next semicolon or the end.
      if (i < header.size() && header[i] != ';') return failMsg("text after a quoted parameter");
    } else {
      const std::size_t end = header.find(';', i);
      p.value = std::string(str::trimSpace(header.substr(i, end - i)));
      // Stops on the semicolon itself, which the blank-skipping loop at the top passes over.
      i = end == std::string_view::npos ? header.size() : end;
    }
    out.second.push_back(std::move(p));
  }
  return out;
}

// The first parameter of that name wins. The key must be given in lower case, as parseTyped stores
// keys that way, and the pointer is good only while params lives.
const std::string* param(const std::vector<Param>& params, std::string_view key) {
  for (const auto& p : params) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}

// One part's header block (without its final blank line) into part.
Status readHeaders(std::string_view block, FormPart& part) {
  bool disposition = false;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    // The last line has no line break of its own, so a missing one ends the block.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return failMsg("malformed part header");
    // A line starting with a blank would continue the header before it; such folding is refused
    // rather than joined.
    if (line.front() == ' ' || line.front() == '\t') return failMsg("folded part header");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = str::trimSpace(line.substr(colon + 1));
    if (str::equalFoldAscii(name, "Content-Disposition")) {
      auto typed = parseTyped(value);
      if (!typed) return fail(typed.error());
      if (typed->first != "form-data") return failMsg("part is not form-data");
      const std::string* field = param(typed->second, "name");
      if (!field) return failMsg("form-data part without a name");
      part.name = *field;
      // A filename, even an empty one, is what marks the part as a file.
      if (const std::string* file = param(typed->second, "filename")) part.filename = *file;
      disposition = true;
    } else if (str::equalFoldAscii(name, "Content-Type")) {
      part.contentType = std::string(value);
    }
  }
  // An empty block ends here too, so a part without headers is an error.
  if (!disposition) return failMsg("part without Content-Disposition");
  return {};
}

}  // namespace

Result<std::string> formBoundary(std::string_view contentType) {
  auto typed = parseTyped(contentType);
  if (!typed) return fail(typed.error());
  if (typed->first != "multipart/form-data") return failMsg("not a multipart/form-data body");
  const std::string* boundary = param(typed->second, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return failMsg("missing or invalid multipart boundary");
  }
  return *boundary;
}

Result<MultipartForm> MultipartForm::parse(std::string_view contentType, std::string_view body,
                                           MultipartLimits limits) {
  auto boundary = formBoundary(contentType);
  if (!boundary) return fail(boundary.error());
  const std::string delimiter = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, so it does not end up in the
  // part's content.
  const std::string inner = "\r\n" + delimiter;  // a delimiter after a part's content

  // The first delimiter opens the body or follows a preamble.
  std::size_t pos = 0;
  if (body.starts_with(delimiter)) {
    pos = delimiter.size();
  } else {
    const std::size_t at = body.find(inner);
    if (at == std::string_view::npos) return failMsg("multipart body without its boundary");
    pos = at + inner.size();
  }
  // The n bytes at p, fewer at the end of the body.
  auto peek = [body](std::size_t p, std::size_t n) {
    return p <= body.size() ? body.substr(p, n) : std::string_view();
  };
  MultipartForm form;
  for (;;) {
    if (peek(pos, 2) == "--") return form;  // the closing delimiter; the rest is epilogue
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (peek(pos, 2) != "\r\n") return failMsg("malformed multipart delimiter");
    pos += 2;
    // Checked only once another part is opened: with maxParts 64, a closing delimiter after 64
    // parts is accepted and a 65th part is refused.
    if (form.parts_.size() >= limits.maxParts) return failMsg("too many multipart parts");
    // A line break right here means an empty header block, which the search for a blank line would
    // overlook, running on into the content.
    const std::size_t headersEnd =
        peek(pos, 2) == "\r\n" ? pos : body.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos || headersEnd - pos > limits.maxHeaderBytes) {
      return failMsg("malformed or too large part headers");
    }
    FormPart part;
    if (auto st = readHeaders(body.substr(pos, headersEnd - pos), part); !st) {
      return fail(st.error());
    }
    const std::size_t contentStart = headersEnd + (headersEnd == pos ? 2 : 4);
    // With boundary X, the content "hi" followed by a line break and "--X--" gives the body "hi",
    // and pos lands on the final "--", which the next round takes as the end.
    const std::size_t next = body.find(inner, contentStart);
    if (next == std::string_view::npos) return failMsg("multipart body ends inside a part");
    part.body = body.substr(contentStart, next - contentStart);
    form.parts_.push_back(std::move(part));
    pos = next + inner.size();
  }
}

const FormPart* MultipartForm::part(std::string_view name) const {
  for (const auto& p : parts_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string_view MultipartForm::value(std::string_view name) const {
  for (const auto& p : parts_) {
    // Tests whether a filename is present, not its text, so a file input left empty is passed over
    // as well.
    if (p.name == name && !p.filename) return p.body;
  }
  return {};
}

}  // namespace evenko::http
