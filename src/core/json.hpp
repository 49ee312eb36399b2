#pragma once
// JSON text in the server's one form: compact, members in insertion order, the
// characters <, > and & inside strings written as \u003c, \u003e, \u0026, invalid UTF-8
// replaced by U+FFFD. Decoding never throws; its errors carry the decoder kinds
// (ErrEOF for an empty body, ErrUnexpectedEOF, ErrJSONSyntax, ErrJSONType).

#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace evenko::json {

namespace bj = boost::json;

std::string encode(const bj::value& v);
void encodeTo(std::string& out, const bj::value& v);
void appendString(std::string& out, std::string_view s);

Result<bj::value> decode(std::string_view text);
// Decodes an object; anything else is a type mismatch (ErrJSONType).
Result<bj::object> decodeObject(std::string_view text);

// Typed field readers: a missing member or null gives the fallback; a member of the
// wrong type is ErrJSONType naming the field ("json: cannot unmarshal number into Go
// struct field .name of type string" style text, shortened to our own words).
Result<std::string> getString(const bj::object& o, std::string_view key, std::string fallback = {});
Result<std::int64_t> getInt(const bj::object& o, std::string_view key, std::int64_t fallback = 0);
// An array of integers; missing or null is empty.
Result<std::vector<std::int64_t>> getIntArray(const bj::object& o, std::string_view key);
Result<bool> getBool(const bj::object& o, std::string_view key, bool fallback = false);

}  // namespace evenko::json
