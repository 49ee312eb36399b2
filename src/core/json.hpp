#pragma once
// JSON text in the server's one form: compact, members in insertion order, the
// characters <, > and & inside strings written as \u003c, \u003e, \u0026, invalid UTF-8
// replaced by U+FFFD. Decoding never throws; its errors carry the decoder kinds
// (ErrEOF for an empty body, ErrUnexpectedEOF, ErrJSONSyntax, ErrJSONType).

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/strings.hpp"
#include "core/timefmt.hpp"

namespace evenko::json {

namespace bj = boost::json;

std::string encode(const bj::value& v);
void encodeTo(std::string& out, const bj::value& v);
void appendString(std::string& out, std::string_view s);

// The deepest nesting a decoded text may have.
inline constexpr std::size_t kMaxDepth = 64;

// One JSON object written straight into a text (no document is built), members in call
// order, in the same form as encode(). Keys are plain ASCII names written as they are.
// Nothing is written after done().
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter& id(const char* key, std::int64_t v) { return num(key, v); }
  ObjectWriter& num(const char* key, std::int64_t v);
  ObjectWriter& text(const char* key, std::string_view v);
  ObjectWriter& flag(const char* key, bool v);
  ObjectWriter& time(const char* key, SysTime v);  // RFC 3339
  ObjectWriter& textOmit(const char* key, std::string_view v) {
    return v.empty() ? *this : text(key, v);
  }
  ObjectWriter& textOpt(const char* key, const std::optional<std::string>& v) {
    return v ? text(key, *v) : *this;
  }
  ObjectWriter& timeOpt(const char* key, const std::optional<SysTime>& v) {
    return v ? time(key, *v) : *this;
  }
  // Starts a member whose value the caller appends to the returned text.
  std::string& member(const char* key);
  void done() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

Result<bj::value> decode(std::string_view text);
// The error decode() gives for a parser's error code.
Error decodeError(const boost::system::error_code& ec);
// Decodes an object; anything else is a type mismatch (ErrJSONType).
Result<bj::object> decodeObject(std::string_view text);

// Typed field readers: a missing member or null gives the fallback; a member of the
// wrong type is ErrJSONType naming the field ("json: cannot unmarshal number into Go
// struct field .name of type string" style text, shortened to our own words).
Result<std::string> getString(const bj::object& o, std::string_view key, std::string fallback = {});
// A text that will be stored: as getString, and a C0 control character in it (a NUL, an
// escape; tabs and line breaks too, unless `lines` is Many) is ErrValidation
// "<key> contains a control character".
Result<std::string> getText(const bj::object& o, std::string_view key,
                            str::Lines lines = str::Lines::One);
Result<std::int64_t> getInt(const bj::object& o, std::string_view key, std::int64_t fallback = 0);
// An array of integers; missing or null is empty.
Result<std::vector<std::int64_t>> getIntArray(const bj::object& o, std::string_view key);
Result<bool> getBool(const bj::object& o, std::string_view key, bool fallback = false);

}  // namespace evenko::json
