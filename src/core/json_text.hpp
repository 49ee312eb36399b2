#pragma once
// Reading a JSON text without building a document. validate() checks the whole text once,
// with the same parser and the same errors as decode(); after that a value is a span of
// the text, found by scanning and converted only when asked for. A body of many
// megabytes (a sync push of a hundred thousand rows) is read this way in a pass or two
// over its bytes, with no allocation per value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace evenko::json {

// The text as decode() would accept it: ErrEOF for an empty text, ErrUnexpectedEOF,
// ErrJSONSyntax otherwise, with decode()'s messages.
Status validate(std::string_view text);

// One value inside a text that validate() accepted: its characters from the first to the
// last. Behaviour on any other text is undefined (but never reads outside the span).
class RawValue {
 public:
  RawValue() = default;
  // A whole validated text; surrounding white space is dropped.
  static RawValue of(std::string_view validated);

  std::string_view text() const { return t_; }
  bool isNull() const { return !t_.empty() && t_[0] == 'n'; }
  bool isObject() const { return !t_.empty() && t_[0] == '{'; }
  bool isArray() const { return !t_.empty() && t_[0] == '['; }
  bool isString() const { return !t_.empty() && t_[0] == '"'; }
  bool isBool() const { return !t_.empty() && (t_[0] == 't' || t_[0] == 'f'); }
  // "null", "bool", "number", "string", "array" or "object".
  std::string_view kindWord() const;

  // A string's characters with its escapes resolved, into out (replaced).
  void stringTo(std::string& out) const;
  // A number written as an integer that fits in 64 signed bits; nothing otherwise
  // (fractions, exponents, values out of range, values of another kind).
  std::optional<std::int64_t> int64() const;
  bool boolean() const { return t_[0] == 't'; }
  // The number of items of an array (a scan over it).
  std::size_t size() const;

 private:
  explicit RawValue(std::string_view t) : t_(t) {}
  friend class MemberCursor;
  friend class ItemCursor;
  std::string_view t_;
};

// The members of an object value, in text order. A key is given as written, between its
// quotes and with escapes unresolved; compare it with keyIs.
class MemberCursor {
 public:
  explicit MemberCursor(RawValue object);
  bool next(std::string_view& rawKey, RawValue& value);

 private:
  const char* p_;
  const char* end_;
};

// The items of an array value, in order.
class ItemCursor {
 public:
  explicit ItemCursor(RawValue array);
  bool next(RawValue& item);

 private:
  const char* p_;
  const char* end_;
};

// Whether a key as written (see MemberCursor) names key.
bool keyIs(std::string_view rawKey, std::string_view key);

}  // namespace evenko::json
