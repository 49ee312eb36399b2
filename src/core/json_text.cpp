/*
 * Checks a JSON text with Boost's parser, then reads values out of it by scanning the same
 * characters. The scanners test bounds but not grammar, so they rely on validate() having accepted
 * the text. A cursor walks the inside of an object or array: it steps over separators, lets
 * valueEnd find where a value stops and hands out that span as a RawValue, which can feed another
 * cursor in turn. Spans point into the caller's text, which must outlive them; strings and
 * integers are converted only on request.
 */
#include "core/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstring>

#include "core/json.hpp"
#include "core/strings.hpp"

namespace evenko::json {

namespace {

// A handler that keeps nothing: the parser only checks the text.
struct NullHandler {
  // The parser requires these four limits of its handler; the largest std::size_t means that none
  // of them stops a text.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  using ec = boost::system::error_code;
  // Returning true tells the parser to go on; false would stop it.
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_key(std::string_view, std::size_t, ec&) { return true; }
  bool on_string_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_string(std::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(std::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, std::string_view, ec&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, ec&) { return true; }
  bool on_double(double, std::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(std::string_view, ec&) { return true; }
  bool on_comment(std::string_view, ec&) { return true; }
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && space(*p)) ++p;
  return p;
}

// p at the opening quote; returns just past the closing one.
const char* stringEnd(const char* p, const char* end) {
  ++p;
  while (p < end) {
    const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    // An unclosed string yields end, so the caller's pointer stays inside the span.
    if (!q) return end;
    const char* quote = static_cast<const char*>(q);
    // A quote ends the string unless an odd run of backslashes escapes it.
    const char* b = quote;
    while (b > p && b[-1] == '\\') --b;
    // Two backslashes before the quote are one escaped backslash, so the quote closes the string;
    // after one or three the quote itself is escaped.
    if ((quote - b) % 2 == 0) return quote + 1;
    // The next backward count stops here. The character before p is a quote, so no run of
    // backslashes is cut short.
    p = quote + 1;
  }
  return end;
}

// The bytes that matter when stepping over a container: quotes and brackets.
struct Structural {
  bool at[256] = {};
  constexpr Structural() {
    for (unsigned char c : {'"', '{', '}', '[', ']'}) at[c] = true;
  }
};
constexpr Structural kStructural;

// p at the first character of a value; returns just past its last.
const char* valueEnd(const char* p, const char* end) {
  if (p >= end) return end;
  switch (*p) {
    case '"': return stringEnd(p, end);
    case '{':
    case '[': {
      // One counter serves both kinds of bracket because they pair up in validated text. In
      // [1,{"a":"]"}] it goes 1, 2, 1, 0; the bracket inside the string is passed by stringEnd and
      // not counted.
      int depth = 0;
      while (p < end) {
        while (p < end && !kStructural.at[static_cast<unsigned char>(*p)]) ++p;
        if (p >= end) break;
        const char c = *p;
        if (c == '"') {
          p = stringEnd(p, end);
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (--depth == 0) {
          return p + 1;
        }
        ++p;
      }
      return end;
    }
    case 't':
    case 'n': return std::min(p + 4, end);
    case 'f': return std::min(p + 5, end);
    // A number has no closing mark of its own, so it runs up to white space, a comma or a closing
    // bracket.
    default:
      while (p < end && !space(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
      return p;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (checked by the parser); -1 when short.
long hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) return -1;
    // The digits 20AC build up as 2, 32, 522, 8364.
    v = v * 16 + h;
  }
  return v;
}

// The characters between a string's quotes with escapes resolved.
void unescapeTo(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (!slash) {
      out.append(p, end);
      return;
    }
    out.append(p, slash);
    p = slash + 1;
    if (p >= end) return;
    const char c = *p++;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long cp = hex4(p, end);
        if (cp < 0) return;
        p += 4;
        // Characters above 0xFFFF are written as two escapes: D83D then DE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600. If the second is not a low half, p stays before it and the
        // loop decodes it by itself.
        if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          long low = hex4(p + 2, end);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a half of a pair alone
        str::appendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default: out += c;  // " \ /
    }
  }
}

}  // namespace

Status validate(std::string_view text) {
  // White space alone counts as empty and does not reach the parser.
  if (str::trimSpace(text).empty()) return fail(ErrEOF);
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<NullHandler> parser(opt);
  boost::system::error_code ec;
  // The false says that no more input follows; n is how many characters the parser took.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && !parser.done()) ec = boost::json::error::incomplete;
  // The parser stops after one complete value, so the rest is checked here: in {} x the x is extra
  // data.
  if (!ec && skipSpace(text.data() + n, text.data() + text.size()) != text.data() + text.size()) {
    ec = boost::json::error::extra_data;
  }
  if (!ec) return {};
  return fail(decodeError(ec));
}

// Trimming matters to the cursors, which take the last character of a container to be its closing
// bracket. A text of white space gives an empty value.
RawValue RawValue::of(std::string_view validated) {
  // One value and nothing after it but white space.
  const char* p = skipSpace(validated.data(), validated.data() + validated.size());
  const char* end = validated.data() + validated.size();
  while (end > p && space(end[-1])) --end;
  return RawValue(std::string_view(p, static_cast<std::size_t>(end - p)));
}

// Each call scans the array again; a value of another kind gives 0, as its cursor starts out
// exhausted.
std::size_t RawValue::size() const {
  ItemCursor items(*this);
  RawValue item;
  std::size_t n = 0;
  while (items.next(item)) ++n;
  return n;
}

std::string_view RawValue::kindWord() const {
  if (t_.empty()) return "value";
  switch (t_[0]) {
    case 'n': return "null";
    case 't':
    case 'f': return "bool";
    case '"': return "string";
    case '[': return "array";
    case '{': return "object";
    // In validated text only a digit or a minus sign is left here.
    default: return "number";
  }
}

void RawValue::stringTo(std::string& out) const {
  out.clear();
  if (t_.size() < 2) return;
  unescapeTo(out, t_.substr(1, t_.size() - 2));
}

std::optional<std::int64_t> RawValue::int64() const {
  if (t_.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t_.data(), t_.data() + t_.size(), v);
  // Leftover characters and overflow both give nothing: 9223372036854775808, one above the largest
  // value, is refused.
  if (ec != std::errc() || end != t_.data() + t_.size()) return std::nullopt;
  return v;
}

// The members lie between the braces; any other value (an empty one too, whose text has
// no characters to point into) has none.
MemberCursor::MemberCursor(RawValue object) : p_(nullptr), end_(nullptr) {
  // Both pointers stay null and equal, so next() returns false at once.
  if (!object.isObject()) return;
  p_ = object.t_.data() + 1;
  end_ = object.t_.data() + object.t_.size() - 1;
}

bool MemberCursor::next(std::string_view& rawKey, RawValue& value) {
  p_ = skipSpace(p_, end_);
  if (p_ < end_ && *p_ == ',') p_ = skipSpace(p_ + 1, end_);
  if (p_ >= end_ || *p_ != '"') return false;
  const char* keyEnd = stringEnd(p_, end_);
  // keyEnd lies past the closing quote: for "id" that is 4 characters on, and taking off the 2
  // quotes leaves 2. The floor of 0 covers a key cut off at the end of the span.
  rawKey = std::string_view(p_ + 1, static_cast<std::size_t>(std::max(keyEnd - p_ - 2, 0L)));
  p_ = skipSpace(keyEnd, end_);
  if (p_ < end_ && *p_ == ':') p_ = skipSpace(p_ + 1, end_);
  const char* v = p_;
  // A nested container is stepped over whole, so the next call starts at the comma after it.
  p_ = valueEnd(p_, end_);
  value = RawValue(std::string_view(v, static_cast<std::size_t>(p_ - v)));
  return true;
}

ItemCursor::ItemCursor(RawValue array) : p_(nullptr), end_(nullptr) {
  if (!array.isArray()) return;
  p_ = array.t_.data() + 1;
  end_ = array.t_.data() + array.t_.size() - 1;
}

bool ItemCursor::next(RawValue& item) {
  p_ = skipSpace(p_, end_);
  if (p_ < end_ && *p_ == ',') p_ = skipSpace(p_ + 1, end_);
  if (p_ >= end_) return false;
  const char* v = p_;
  p_ = valueEnd(p_, end_);
  item = RawValue(std::string_view(v, static_cast<std::size_t>(p_ - v)));
  return true;
}

bool keyIs(std::string_view rawKey, std::string_view key) {
  if (rawKey.find('\\') == std::string_view::npos) return rawKey == key;
  std::string resolved;
  unescapeTo(resolved, rawKey);
  return resolved == key;
}

}  // namespace evenko::json
