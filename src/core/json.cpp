/*
 * Writes and reads JSON text. Encoding appends to a single string: encodeTo walks a value
 * recursively, while ObjectWriter puts members out directly, and both share the string and number
 * helpers so their forms agree. Decoding parses the text into a value first; the typed getters
 * then pick members out of an object and turn a wrong type into an error that names the key.
 * Failures come back as results carrying a kind, which callers can test after any wrapping.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/strings.hpp"

namespace evenko::json {

namespace {

// Bytes written as they are: printable ASCII other than the escaped few.
bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

template <class T>
void appendNumber(std::string& out, T n) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of plain bytes go in one append.
    std::size_t run = i;
    while (run < s.size() && plainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t start = i;
      char32_t r = str::decodeRune(s, i);
      if (r == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        // These two separators are legal in JSON strings but were line ends in older JavaScript,
        // so they are escaped.
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// A whole number within int64's range. The range is checked before converting: the
// conversion of a double outside it is undefined (1e20, -1e30, infinity).
static bool wholeInt64(double d) {
  constexpr double kLimit = 0x1p63;
  // The upper bound is exclusive because 2^63 is a double but does not fit int64, while -2^63
  // does. NaN fails the comparisons. The order matters: the cast runs only after both bounds hold.
  return d >= -kLimit && d < kLimit && d == static_cast<double>(static_cast<std::int64_t>(d));
}

void encodeTo(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: appendNumber(out, v.get_int64()); break;
    case bj::kind::uint64: appendNumber(out, v.get_uint64()); break;
    case bj::kind::double_: {
      double d = v.get_double();
      if (!std::isfinite(d)) {
        // JSON has no infinity: a number too large for a double (1e400) decodes as one.
        out += "null";
      } else if (wholeInt64(d)) {
        // A whole double is written as an integer: 3.0 gives 3. One outside int64, such as 1e20,
        // takes the branch below.
        fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(d));
      } else {
        // Shortest digits that read back as the same double: 0.1 stays 0.1.
        fmt::format_to(std::back_inserter(out), "{}", d);
      }
      break;
    }
    case bj::kind::string: appendString(out, v.get_string()); break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        encodeTo(out, e);
      }
      out += ']';
      break;
    }
    case bj::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        appendString(out, kv.key());
        out += ':';
        encodeTo(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

// Writes the comma, if one is due, and the quoted key. The caller must append exactly one JSON
// value before the next member or done(), or the text is no longer valid JSON. The key is not
// escaped.
std::string& ObjectWriter::member(const char* key) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += '"';
  out_ += key;
  out_ += "\":";
  return out_;
}

ObjectWriter& ObjectWriter::num(const char* key, std::int64_t v) {
  appendNumber(member(key), v);
  return *this;
}

ObjectWriter& ObjectWriter::text(const char* key, std::string_view v) {
  appendString(member(key), v);
  return *this;
}

ObjectWriter& ObjectWriter::flag(const char* key, bool v) {
  member(key) += v ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::time(const char* key, SysTime v) {
  std::string& out = member(key);  // RFC 3339 needs no escapes
  out += '"';
  appendRFC3339(out, v);
  out += '"';
  return *this;
}

std::string encode(const bj::value& v) {
  std::string out;
  encodeTo(out, v);
  return out;
}

// Text that stops too early, like {"a":, is told apart from text that is wrong where it stands.
Error decodeError(const boost::system::error_code& ec) {
  if (ec == bj::error::incomplete) return Error::of(ErrUnexpectedEOF);
  // The parser reports where it stopped; name the character found there.
  return Error::msg(fmt::format("invalid character in JSON: {}", ec.message()))
      .absorbKinds(Error::of(ErrJSONSyntax));
}

Result<bj::value> decode(std::string_view text) {
  // The trimmed text serves only this test; the parser gets the original.
  if (str::trimSpace(text).empty()) return fail(ErrEOF);
  boost::system::error_code ec;
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  // One arena per document: large bodies parse without an allocation per value; the
  // arena goes with the last copy of the value.
  bj::value v = bj::parse(text, ec, bj::make_shared_resource<bj::monotonic_resource>(), opt);
  if (!ec) return v;
  return fail(decodeError(ec));
}

Result<bj::object> decodeObject(std::string_view text) {
  auto v = decode(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) {
    return fail(Error::msg(fmt::format("json: cannot unmarshal {} into an object",
                                       bj::to_string(v->kind())))
                    .absorbKinds(Error::of(ErrJSONType)));
  }
  // Moving the object out keeps its share of the arena, so it stays valid after `v` is gone.
  return std::move(v->get_object());
}

static Error typeError(std::string_view key, std::string_view want, const bj::value& got) {
  return Error::msg(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                bj::to_string(got.kind()), key, want))
      .absorbKinds(Error::of(ErrJSONType));
}

// Missing and null are treated alike; an empty string is a present value and does not give the
// fallback.
Result<std::string> getString(const bj::object& o, std::string_view key, std::string fallback) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) return fail(typeError(key, "string", *v));
  return std::string(v->get_string());
}

Result<std::string> getText(const bj::object& o, std::string_view key, str::Lines lines) {
  // No fallback is passed, so a missing member arrives as "" and passes the check; requiring a
  // value is left to the caller.
  auto v = getString(o, key);
  if (!v) return v;
  if (str::hasControlChar(*v, lines)) {
    return fail(withDetail(ErrValidation, "{} contains a control character", key));
  }
  return v;
}

// Accepts a number by its value, not its spelling: 5, 5.0 and 5e0 all give 5, while 5.5, "5" and
// anything beyond int64 are type errors.
Result<std::int64_t> getInt(const bj::object& o, std::string_view key, std::int64_t fallback) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  if (v->is_int64()) return v->get_int64();
  // Above INT64_MAX the cast would change the value, so such numbers fall through to the error.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  if (v->is_double() && wholeInt64(v->get_double())) {
    return static_cast<std::int64_t>(v->get_double());
  }
  return fail(typeError(key, "int64", *v));
}

Result<std::vector<std::int64_t>> getIntArray(const bj::object& o, std::string_view key) {
  std::vector<std::int64_t> out;
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return fail(typeError(key, "[]int64", *v));
  out.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    bj::object one;
    // Each element is wrapped as a member under the array's own key, so getInt applies the same
    // number rules and its error names the array. [1, 2.0, null] gives 1, 2, 0, as null takes
    // getInt's fallback.
    one[key] = item;
    auto n = getInt(one, key);
    // One bad element fails the whole array; no partial list is returned.
    if (!n) return fail(n.error());
    out.push_back(*n);
  }
  return out;
}

Result<bool> getBool(const bj::object& o, std::string_view key, bool fallback) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  // No conversion is made: 0, 1 and "true" are type errors.
  if (!v->is_bool()) return fail(typeError(key, "bool", *v));
  return v->get_bool();
}

}  // namespace evenko::json
